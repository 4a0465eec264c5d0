#pragma once
// Secret query values kept out of log lines (decision D4). Callers choose which names count as
// secrets; the name test and the walk over the query are the same everywhere.
#include <span>
#include <string>
#include <string_view>

namespace common {

// Whether a parameter or member name carries a credential: its form-decoded, lower-cased text
// without separators ("Api-Key" -> "apikey") contains token, pass, secret, sign, hash or key
// (api_key, access_token, SignatureValue, new_password, ...), or equals one of `exactNames`.
// Over-matching only costs a value in a log line.
bool IsSecretName(std::string_view raw, std::span<const std::string_view> exactNames = {});

// Whether a parameter or member name carries a reusable charge token or card data, over and
// above the credentials of IsSecretName: card binding ids (bindingId, RebillId, CardId,
// RecurrentId), authorization codes, card numbers (Pan, cardNumber, last4, bin) and expiry dates.
bool IsChargeDataName(std::string_view raw);

// `uri` with the value of every query parameter that `isSecret` names replaced by "***"; the
// path, the order of the pairs, their names, empty pairs and pairs without "=" stay as they are.
// Everything after the first "?" counts as the query.
std::string RedactQuery(std::string_view uri, bool (*isSecret)(std::string_view name));

// `text` with every copy of `secret` replaced by `mask`, also a copy that a mask puts together
// out of the text on either side of it. A secret that every mask holds (stars, as many as the
// mask has or fewer) is masked once over. An empty secret changes nothing.
std::string MaskEvery(std::string text, std::string_view secret, std::string_view mask);

}  // namespace common

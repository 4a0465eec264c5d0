#pragma once
// Telephone numbers typed in by visitors: what counts as one, and how one is written to the log.
#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// The longest number, in characters, that IsPhone accepts.
inline constexpr size_t kMaxPhoneLength = 24;

// True for a number as people write it: digits, at least one, with an optional leading "+" and
// the separators " ", "-", "(" and ")" between them, at most kMaxPhoneLength characters.
bool IsPhone(std::string_view phone);

// What counts a number once (its SMS rule, its registration): the digits alone of a text that
// IsPhone accepts, so that "+7 912 345-67-89" and "79123456789" are one number; any other text
// (a login that is no number) as it is, which never equals a text of digits alone.
std::string PhoneKey(std::string_view phone);

// A number for a log line: at most kMaxPhoneLength characters kept (the length noted when
// more came), all but the first four and the last two of them written as "*".
std::string MaskedPhone(std::string_view phone);

}  // namespace common

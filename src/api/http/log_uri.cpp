#include <array>

#include "api/http/http.h"
#include "common/redact.h"

namespace http {

namespace {

// Short names that are secrets on their own but too common as parts of other names.
constexpr std::array<std::string_view, 7> kSecretNames = {"sid", "sidcustomer", "pwd", "pin", "cvv", "cvc", "code"};

bool IsSecretName(std::string_view raw) { return common::IsSecretName(raw, kSecretNames); }

}  // namespace

std::string LogURI(std::string_view uri) { return common::RedactQuery(uri, IsSecretName); }

}  // namespace http

#include <array>

#include "api/http/http.h"
#include "common/redact.h"
#include "web/request_helpers.h"

namespace http {

namespace {

// Short names that are secrets on their own but too common as parts of other names.
// "login" and "msg": the SMS relay's caller credentials and texts (which may carry passwords).
constexpr std::array<std::string_view, 9> kSecretNames = {"sid", "sidcustomer", "pwd", "pin", "cvv",
                                                          "cvc", "code", "login", "msg"};

bool IsSecretName(std::string_view raw) { return common::IsSecretName(raw, kSecretNames); }

}  // namespace

std::string LogURI(std::string_view uri) { return common::LoggedURI(uri, IsSecretName); }

}  // namespace http

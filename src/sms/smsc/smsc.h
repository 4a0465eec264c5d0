#pragma once
// smsc: an HTTP query interface that answers in JSON.
#include <memory>
#include <string>

#include "sms/sms_service.h"

namespace smsc {

// The credentials a send goes out with; the relay makes one per request with its caller's own.
struct Settings {
  std::string URL;  // ends where the query begins: the parameters follow it directly
  std::string Login;
  std::string Password;
  std::string SenderName;
};

std::shared_ptr<sms::ISmsService> New(Settings settings);

// The text of one of the gateway's "error_code" values; "Undefiend" for one it does not list.
std::string ErrorCodeText(int64_t code);

}  // namespace smsc

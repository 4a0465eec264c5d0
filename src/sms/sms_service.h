#pragma once
// The SMS gateway as the customer API sees it; one implementation is chosen at start.
#include <expected>
#include <string>

namespace sms {

class ISmsService {
 public:
  virtual ~ISmsService() = default;
  // The gateway's reply text, or the error text.
  virtual std::expected<std::string, std::string> SendSms(const std::string& phone, const std::string& text) = 0;
};

}  // namespace sms

#include "sms/smsmock/smsmock.h"

#include "common/log.h"
#include "common/phone.h"

namespace smsmock {
namespace {

class smsMock : public sms::ISmsService {
 public:
  // The text is not logged: it can carry a password.
  std::expected<std::string, std::string> SendSms(const std::string& phone, const std::string&) override {
    common::log::Info("Sms service not enabled in config, phone: ", common::MaskedPhone(phone));
    return std::string();
  }
};

}  // namespace

std::shared_ptr<sms::ISmsService> New() { return std::make_shared<smsMock>(); }

}  // namespace smsmock

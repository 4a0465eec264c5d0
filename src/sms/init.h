#pragma once
// The choice of the SMS gateway at start.
#include <memory>
#include <string>

#include "sms/sms_service.h"

namespace sms {

// "smsc", "somtel", "dhiraagu" or "termii" (exactly); anything else, also empty, gives the
// sender that only logs. Gateway settings are read here, once.
std::shared_ptr<ISmsService> InitSmsService(const std::string& name);

}  // namespace sms

#pragma once
// The sender used when no gateway is configured: it only logs.
#include <memory>

#include "sms/sms_service.h"

namespace smsmock {

std::shared_ptr<sms::ISmsService> New();

}  // namespace smsmock

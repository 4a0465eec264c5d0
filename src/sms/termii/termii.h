#pragma once
// Termii: a JSON send; its settings are read at every send.
#include <memory>

#include "sms/sms_service.h"

namespace termii {

std::shared_ptr<sms::ISmsService> New();

}  // namespace termii

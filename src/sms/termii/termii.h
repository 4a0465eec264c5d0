#pragma once
// Termii: a JSON send.
#include <memory>
#include <string>

#include "sms/sms_service.h"

namespace termii {

// Read once, when the gateway is chosen at start-up.
struct Settings {
  std::string BaseURL;  // termii_base_url
  std::string APIKey;   // termii_api_key
  std::string From;     // termii_send_sms_from
  std::string Channel;  // termii_send_sms_channel
};

std::shared_ptr<sms::ISmsService> New(Settings settings);

}  // namespace termii

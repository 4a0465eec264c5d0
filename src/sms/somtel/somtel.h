#pragma once
// Somtel: a JSON send with HTTP basic authentication.
#include <memory>
#include <string>

#include "sms/sms_service.h"

namespace somtel {

// `baseURL`: the gateway's address (somtel_service_url); the path "/api/Send" is added.
std::shared_ptr<sms::ISmsService> New(std::string baseURL, std::string user, std::string pass);

}  // namespace somtel

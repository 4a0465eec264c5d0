#pragma once
// Dhiraagu: an XML message posted to the partner endpoint.
#include <memory>
#include <string>

#include "sms/sms_service.h"

namespace dhiraagu {

// `baseURL`: the gateway's address (dhiraagu_service_url); the path "/partners/xmlMessage.jsp"
// is added.
std::shared_ptr<sms::ISmsService> New(std::string baseURL, std::string user, std::string pass);

// The document one send posts.
std::string Message(const std::string& user, const std::string& pass, const std::string& phone,
                    const std::string& text);

}  // namespace dhiraagu

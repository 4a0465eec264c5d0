#pragma once
// What the SMS gateways share: one outgoing HTTP client and the reading of their addresses.
#include <string>

#include "web/http_client.h"

namespace sms {

// The process's client for gateway calls (time-outs of every outgoing call).
web::HttpClient& Client();

// A gateway address setting: a value with a scheme is taken as it is, a bare host name is
// reached over HTTPS.
std::string BaseURL(const std::string& setting);

}  // namespace sms

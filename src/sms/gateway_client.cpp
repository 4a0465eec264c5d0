/*
 * Shares one HTTP client among the gateways and turns address settings into bases without trailing
 * slashes.
 */
#include "sms/gateway_client.h"

namespace sms {

web::HttpClient& Client() {
  static web::HttpClient client;
  return client;
}

std::string BaseURL(const std::string& setting) {
  std::string base = setting.find("://") == std::string::npos ? "https://" + setting : setting;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace sms

#pragma once
// The configuration the customer API handlers read, taken from the environment once by Init.
#include <string>

namespace http {

struct Settings {
  std::string loginType;             // login_type
  bool loginViaLogin = false;        // is_login_via_login is exactly "yes"
  bool loginViaPhone = false;        // is_login_via_phone
  bool loginViaHotspot = false;      // is_login_via_hotspot
  std::string portalURL;             // web_customer_portal_url
  std::string smsTemplate;           // sms_msg_template ("LOGIN" and "PASS" replaced)
  std::string sendSmsToRegistered;   // send_sms_to_registered
  std::string tv24ApiURL = "https://api.24h.tv";  // tv24_api_url, without a trailing "/"
  bool smscRelayEnabled = false;     // smsc_special_url_enabled is exactly "yes"
  std::string smscRelayToken;        // smsc_special_url_token; empty admits nobody
  std::string smscServiceURL;        // smsc_service_url
  std::string rentsoftFrameDomain = "rentsoft.ru";  // rentsoft_frame_domain
};

// Set by Init; tests that change a setting between cases set it again (or re-run Init).
extern Settings settings;

// The settings as the environment holds them now.
Settings ReadSettings();

}  // namespace http

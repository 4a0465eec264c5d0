/*
 * Holds the global settings that handlers read and builds a fresh Settings from the environment on
 * each ReadSettings call. The flags are true only for exactly "yes".
 */
#include "api/http/settings.h"

#include "common/common.h"

namespace http {

Settings settings;

Settings ReadSettings() {
  Settings s;
  s.loginType = common::Getenv("login_type");
  s.loginViaLogin = common::Getenv("is_login_via_login") == "yes";
  s.loginViaPhone = common::Getenv("is_login_via_phone") == "yes";
  s.loginViaHotspot = common::Getenv("is_login_via_hotspot") == "yes";
  s.portalURL = common::Getenv("web_customer_portal_url");
  s.smsTemplate = common::Getenv("sms_msg_template");
  s.sendSmsToRegistered = common::Getenv("send_sms_to_registered");
  s.tv24ApiURL = common::Getenv("tv24_api_url");
  // An unset or empty tv24_api_url falls back to the default. Only one trailing slash is dropped,
  // so "x//" keeps one.
  if (s.tv24ApiURL.empty()) s.tv24ApiURL = "https://api.24h.tv";
  if (s.tv24ApiURL.ends_with('/')) s.tv24ApiURL.pop_back();
  s.smscRelayEnabled = common::Getenv("smsc_special_url_enabled") == "yes";
  s.smscRelayToken = common::Getenv("smsc_special_url_token");
  s.smscServiceURL = common::Getenv("smsc_service_url");
  s.rentsoftFrameDomain = common::Getenv("rentsoft_frame_domain");
  // An empty rentsoft_frame_domain falls back to the same default the struct has.
  if (s.rentsoftFrameDomain.empty()) s.rentsoftFrameDomain = "rentsoft.ru";
  return s;
}

}  // namespace http

#include "web/request_helpers.h"

#include "common/json.h"

namespace common {

std::string GetIPAdress(const web::Request& r) {
  std::string ip = r.Header().Get("X-Real-Ip");
  if (!ip.empty()) return ip;
  ip = r.Header().Get("X-Forwarded-For");
  if (!ip.empty()) return ip;
  return r.RemoteAddr();
}

void SendBadRequest(web::ResponseWriter& w, std::string_view msg) {
  w.WriteHeader(400);
  json::Writer jw;
  jw.BeginObject();
  jw.Key("error").String(msg);
  jw.EndObject();
  w.Write(jw.Finish());
}

}  // namespace common

/*
 * Keeps the connection list in step with the server's connection states and answers it as JSON. A
 * connection turning active is stored under its remote address with its status name and Unix
 * seconds, and leaving active removes it. The listing writes each unexpired entry under its key,
 * with its expiry.
 */
#include <chrono>
#include <ctime>

#include "api/http/http.h"
#include "common/json.h"

namespace http {

namespace {

void WriteConn(common::json::Writer& w, const Conn& c) {
  w.BeginObject();
  w.Key("client_ip").String(c.RemoteAddr);
  w.Key("connection_status").String(c.Status);
  w.Key("change_status_time").Int(c.ChangeStatusTime);
  w.EndObject();
}

}  // namespace

void updateConnection(const std::string& remoteAddr, web::ConnState state) {
  // The shared pointer is copied, so the cache stays alive for the call. Before Init it is null,
  // and nothing is kept.
  auto cache = ConnCache.cache;
  if (!cache) return;
  switch (state) {
    case web::ConnState::Active:
      cache->Set(remoteAddr, Conn{remoteAddr, web::ConnStateName(state), static_cast<int64_t>(std::time(nullptr))});
      return;
    case web::ConnState::Idle:
    case web::ConnState::Closed:
    case web::ConnState::Hijacked:
      cache->Delete(remoteAddr);
      return;
    case web::ConnState::New:
      return;
  }
}

void GetConnectionsData(web::ResponseWriter& w, web::Request&) {
  w.Header().Set("Content-Type", "application/json");
  common::json::Writer out;
  out.BeginObject();
  if (ConnCache.cache) {
    for (const auto& [key, item] : ConnCache.cache->Items()) {
      out.Key(key).BeginObject();
      out.Key("Object");
      WriteConn(out, item.Object);
      out.Key("Expiration").Int(item.Expiration);
      out.EndObject();
    }
  }
  out.EndObject();
  w.Write(out.Finish());
}

}  // namespace http

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "api/http/http.h"
#include "api/websocket/chat.h"
#include "common/common.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "web/request_helpers.h"

namespace http {

namespace {

constexpr std::string_view kCookieName = "sid_customer";
// A refused id's cookie is sent back already expired, so the browser drops its copy.
constexpr int64_t kExpiredCookieAge = 168 * 3600;

std::string HttpDate(int64_t unix) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A presented id goes back in a Set-Cookie header: keep only what a cookie value may hold,
// quoted when it has a space or a comma.
std::string CookieValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\') out.push_back(c);
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

// Session ids stay out of the log, even refused ones: an expired id may be one a client
// still reuses elsewhere.
std::string_view MaskedId(std::string_view id) { return id.empty() ? std::string_view{} : "***"; }

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// SameSite=Lax keeps the session off cross-site form posts. No HttpOnly: the page reads the id
// to open the chat socket with it.
std::string SessionCookie(std::string_view value, int64_t expires) {
  return fmt::format("{}={}; Expires={}; SameSite=Lax", kCookieName, CookieValue(value), HttpDate(expires));
}

std::shared_ptr<const domain::User> SessionUser(const web::Request& r) {
  return r.Value<domain::User>(kSessionKey);
}

std::string SessionID(const web::Request& r) {
  auto id = r.Value<std::string>(kSessionIDKey);
  return id ? *id : std::string();
}

std::vector<std::string> EndOtherSessions(int64_t userID, const std::string& keep) {
  if (!AuthUsers.cache) return {};
  // Every key of the customer: its own sessions and those of its hotspot logins.
  std::vector<std::pair<std::string, std::string>> owned;
  auto ended = AuthUsers.cache->DeleteIf([&](const std::string& id, const std::shared_ptr<const domain::User>& u) {
    if (id == keep || u->ID != userID) return false;
    owned.emplace_back(BoundKey(*u), id);
    return true;
  });
  if (AuthUsers.owners)
    for (const auto& [key, id] : owned) AuthUsers.owners->Remove(key, id);
  if (!ended.empty()) common::log::Info("Sessions ended: ", ended.size(), ", user_id: ", userID);
  return ended;
}

// A hotspot login is a guest of its link's owner, not the owner: each has bounds of its own.
// Keyed by the link, not by the login as typed, which the lookup matches without regard to case.
std::string BoundKey(const domain::User& user) {
  if (user.HotspotLinkID == 0) return std::to_string(user.ID);
  return std::to_string(user.ID) + "/" + std::to_string(user.HotspotLinkID);
}

std::string createSession(web::ResponseWriter& w, std::shared_ptr<const domain::User> user) {
  auto& cache = *AuthUsers.cache;
  std::string id;
  do {
    auto uuid = common::crypto::UuidV4();
    if (!uuid) throw std::runtime_error("session id: the random source failed");
    id = std::move(*uuid);
  } while (cache.Get(id));
  w.Header().Add("Set-Cookie", SessionCookie(id, Now() + SESSION_LIFETIME * 3600));
  const int64_t uid = user->ID;
  const std::string key = BoundKey(*user);
  cache.Set(id, std::move(user), std::chrono::hours(SESSION_LIFETIME));
  // Each login keeps its session for a day: the customer's oldest one makes room, as a
  // password change ends sessions, chat sockets and all.
  if (auto& owners = AuthUsers.owners) {
    auto ended = owners->Add(key, id);
    if (!ended.empty()) {
      for (const auto& old : ended) cache.Delete(old);
      common::log::Info("Oldest session ended, user_id: ", uid, ", more than ", kMaxSessionsPerUser, " sessions");
      websocket::CloseSessionSockets(ended);
    }
  }
  return id;
}

namespace {

// The header is the WebSocket clients' way; any cookie wins over it, the last one most.
std::string PresentedID(const web::Request& r) {
  std::string id = r.Header().Get("Sec-Websocket-Protocol");
  if (auto cookie = r.Cookie(kCookieName)) id = std::move(*cookie);
  return id;
}

}  // namespace

std::optional<web::LaneKey> GatedRequestKey(const web::Request& r) {
  auto user = AuthUsers.cache ? AuthUsers.cache->Get(PresentedID(r)) : std::nullopt;
  if (!user) return std::nullopt;
  return web::LaneKey{BoundKey(**user), std::to_string((*user)->ID)};
}

namespace {

void Decline(web::ResponseWriter& w, web::Request& r) {
  const std::string id = PresentedID(r);
  common::log::Debug("Request declined, sid_customer: ", MaskedId(id),
                     ", ip: ", common::log::Quoted(common::GetIPAdress(r)));
  w.Header().Add("Set-Cookie", SessionCookie(id, Now() - kExpiredCookieAge));
  w.WriteHeader(401);
  common::json::Writer out;
  out.BeginObject().Key("error").String("Request is not permitted").EndObject();
  w.Write(out.Finish());
}

}  // namespace

web::Handler LoggingMiddleware(web::Handler next) {
  return [next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
    std::string id = PresentedID(r);
    auto& cache = *AuthUsers.cache;
    if (auto user = cache.GetAndRenew(id, std::chrono::hours(SESSION_LIFETIME))) {
      // The record is the login's; a customer deleted since then must not act any more. One
      // read by primary key per request, and a database that cannot say is not a deletion.
      const int64_t uid = (*user)->ID;
      auto live = services.db->IsLiveUser(uid);
      if (!live) {
        // The customer API's answer to a failure of its own; the session stays.
        common::log::Error("Customer ", uid, " of a session cannot be read: ", live.error().message);
        common::SendBadRequest(w, "Internal error");
        return;
      }
      if (*live) {
        common::log::Debug("Accepted, user: ", common::log::Quoted((*user)->Login),
                           ", ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                           ", url: ", common::log::Quoted(LogURI(r.RequestURI())));
        // A customer whose readers leave its answers unread past the bound gets no more made.
        if (!w.SetOwner(BoundKey(**user))) {
          w.Header().Set("Content-Type", "text/plain; charset=utf-8");
          w.WriteHeader(503);
          w.Write("Too many answers not yet read\n");
          return;
        }
        r.SetValue(kSessionKey, std::move(*user));
        r.SetValue(kSessionIDKey, std::make_shared<const std::string>(std::move(id)));
        next(w, r);
        return;
      }
      // Every session of a deleted customer ends, its chat sockets with it.
      common::log::Info("Customer ", uid, " is deleted: the sessions end");
      websocket::CloseSessionSockets(EndOtherSessions(uid, std::string()));
    }

    Decline(w, r);
  };
}

web::Handler BasicMiddleware(web::Handler next) {
  return [next = std::move(next)](web::ResponseWriter& w, web::Request& r) {
    std::string ip = common::GetIPAdress(r);
    common::log::Debug("Request ip: ", common::log::Quoted(ip), ", method: ", r.Method(),
                       ", url: ", common::log::Quoted(LogURI(r.RequestURI())));
    // Behind a proxy the address is not a connection's key, and nothing is renewed.
    // An entry's address is its key already, so renewing its expiry is all there is to do.
    if (auto& cache = ConnCache.cache) cache->GetAndRenew(ip, std::chrono::hours(SESSION_LIFETIME));
    next(w, r);
  };
}

void DeclineSession(web::ResponseWriter& w, web::Request& r) {
  // The same lines and the same renewal of the caller's connection entry as on a worker.
  static const web::Handler declined = BasicMiddleware(Decline);
  declined(w, r);
}

std::expected<std::string, std::string> GetCacheUserLogin(const std::string& sid) {
  auto user = AuthUsers.cache ? AuthUsers.cache->Get(sid) : std::nullopt;
  if (!user) return std::unexpected("There is no user with sid " + sid);
  if (services.db) {
    if (auto found = services.db->FindUserViaHotspotLogin((*user)->Login, (*user)->Password)) return found->Login;
  }
  return std::unexpected("There is no captive user with sid " + sid);
}

}  // namespace http

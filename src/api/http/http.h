#pragma once
// The customer API's handler package: shared handles, the session store and its gate, the
// request log and the connection list.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/expiring_cache.h"
#include "api/http/session_owners.h"
#include "db/idb.h"
#include "domain/user.h"
#include "payments/payment_service.h"
#include "sms/sms_service.h"
#include "web/http.h"
#include "web/router.h"
#include "web/server.h"

namespace http {

// The handles every handler of this package takes; set once by Init, read-only afterwards.
struct Services {
  std::shared_ptr<sms::ISmsService> sms;
  std::shared_ptr<db::IDB> db;
  std::shared_ptr<payments::IPaymentService> ps;
};
extern Services services;

// Session lifetime in hours; `session_lifetime` replaces it at Init when it is a whole
// number above 0.
inline constexpr int64_t kDefaultSessionLifetime = 24;
extern int64_t SESSION_LIFETIME;

// The most sessions one customer holds: a login beyond it ends the customer's oldest session.
inline constexpr size_t kMaxSessionsPerUser = 32;

// Session id -> the customer found at login, shared with every request of the session; and
// each customer's sessions, for the bound above.
struct AuthCache {
  std::shared_ptr<ExpiringCache<std::shared_ptr<const domain::User>>> cache;
  std::shared_ptr<SessionOwners> owners;
};
extern AuthCache AuthUsers;

// One client connection that is serving a request.
struct Conn {
  std::string RemoteAddr;        // "client_ip"
  std::string Status;            // "connection_status"
  int64_t ChangeStatusTime = 0;  // "change_status_time", Unix seconds
};

// Remote address "host:port" -> the connection.
struct ConnectionsCache {
  std::shared_ptr<ExpiringCache<Conn>> cache;
};
extern ConnectionsCache ConnCache;

// The customer API server (owned by api::Init while it serves).
extern std::unique_ptr<web::Server> httpSrv;

// Stores the handles, reads the session lifetime and makes fresh session and connection
// stores. Runs before the server serves.
void Init(std::shared_ptr<sms::ISmsService> sms, std::shared_ptr<db::IDB> db,
          std::shared_ptr<payments::IPaymentService> ps);

// The server's connection-state hook.
void updateConnection(const std::string& remoteAddr, web::ConnState state);
// GET "/server_stat": the connections serving a request, keys ascending.
void GetConnectionsData(web::ResponseWriter& w, web::Request& r);

// Makes a session for `user`: sets the cookie on `w`, stores the session and returns its id.
// Beyond kMaxSessionsPerUser of one BoundKey its oldest session ends, its chat sockets with it.
// Throws std::runtime_error when the random source fails: the request then ends without an
// answer of its own and nothing is stored.
std::string createSession(web::ResponseWriter& w, std::shared_ptr<const domain::User> user);

// The session gate of the customer's own routes; the user goes to the handler under
// kSessionKey.
web::Handler LoggingMiddleware(web::Handler next);
// Logs every matched request and renews the caller's connection entry.
web::Handler BasicMiddleware(web::Handler next);

// The request-context key of the session's user (a std::shared_ptr<const domain::User>).
inline constexpr const char* kSessionKey = "session";
// The session's user behind the gate; null outside the gated group.
std::shared_ptr<const domain::User> SessionUser(const web::Request& r);
// The request-context key of the session id the gate accepted (a std::string).
inline constexpr const char* kSessionIDKey = "session_id";
// That id behind the gate; empty outside the gated group.
std::string SessionID(const web::Request& r);

// The key of a session's per-customer bounds (sessions, chat sockets and messages, reports,
// session-gated requests): the customer's id as text; for a session of a hotspot login, its
// hotspot link's own key beside its owner's id, so that the guests of one customer do not share
// them.
std::string BoundKey(const domain::User& user);

// Whose a gated request is, from the session store alone, for the worker lanes before queueing:
// the bound key of the session it presents (cookie or header, as the gate finds it), in the
// share of its customer (its id, a hotspot guest's included). No value without a live session.
std::optional<web::LaneKey> GatedRequestKey(const web::Request& r);
// The gated routes' answer to a request without a live session, as their middleware gives it
// (the request line, then the session gate's 401 with the presented id's cookie sent back
// expired): for the worker lanes, which answer it before it takes a place.
void DeclineSession(web::ResponseWriter& w, web::Request& r);

// Ends every session of customer `userID` but `keep`, its hotspot logins' too, as a change of
// the password must: a session taken over before the change does not outlive it. Returns the
// ended ids.
std::vector<std::string> EndOtherSessions(int64_t userID, const std::string& keep);

// The login of the hotspot customer behind a session, or the failure text. The failure text
// carries the session id: never log it.
std::expected<std::string, std::string> GetCacheUserLogin(const std::string& sid);

// The request URI with the values of secret query parameters replaced, for log lines.
std::string LogURI(std::string_view uri);

// "Set-Cookie" value of the session cookie, Expires at `expires` (Unix seconds).
std::string SessionCookie(std::string_view value, int64_t expires);

}  // namespace http

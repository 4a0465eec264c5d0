#include <charconv>
#include <chrono>
#include <string_view>

#include "common/handles.h"
#include "api/http/http.h"
#include "api/http/settings.h"
#include "common/common.h"
#include "common/numbers.h"

namespace http {

Services services;
int64_t SESSION_LIFETIME = kDefaultSessionLifetime;
AuthCache AuthUsers;
ConnectionsCache ConnCache;
std::unique_ptr<web::Server> httpSrv;

namespace {

constexpr auto kSweepInterval = std::chrono::minutes(10);
constexpr auto kConnLifetime = std::chrono::hours(24);
// Longer lifetimes would overflow the nanosecond expiry times.
constexpr int64_t kMaxSessionLifetime = 1'000'000;

// A whole number of hours above 0; anything else keeps the default. A lifetime of 0 or less
// would make sessions that never expire in the store behind cookies that expire at once.
int64_t ReadSessionLifetime() {
  const std::string env = common::Getenv("session_lifetime");
  auto hours = common::ParseInt64(env);
  if (!hours || *hours <= 0 || *hours > kMaxSessionLifetime) return kDefaultSessionLifetime;
  return *hours;
}

}  // namespace

void Init(std::shared_ptr<sms::ISmsService> sms, std::shared_ptr<db::IDB> db,
          std::shared_ptr<payments::IPaymentService> ps) {
  common::RequireHandle(sms, "http", "SMS service");
  common::RequireHandle(db, "http", "database");
  common::RequireHandle(ps, "http", "payment service");
  services = Services{std::move(sms), std::move(db), std::move(ps)};
  settings = ReadSettings();
  SESSION_LIFETIME = ReadSessionLifetime();
  auto owners = std::make_shared<SessionOwners>(kMaxSessionsPerUser);
  AuthUsers.cache = std::make_shared<ExpiringCache<std::shared_ptr<const domain::User>>>(
      std::chrono::hours(SESSION_LIFETIME), kSweepInterval,
      [owners](const std::string& id, const std::shared_ptr<const domain::User>& user) { owners->Remove(BoundKey(*user), id); });
  AuthUsers.owners = std::move(owners);
  ConnCache.cache = std::make_shared<ExpiringCache<Conn>>(kConnLifetime, kSweepInterval);
}

}  // namespace http

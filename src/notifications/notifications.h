#pragma once
// The notification loop: every 5 seconds it reads the due messages of the queue and sends each
// by e-mail and SMS as the customer's policy (or the message's template) asks, with a pool of
// workers per pass, and records each attempt in the queue row.
#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "common/waitgroup.h"
#include "db/idb.h"
#include "domain/notification.h"
#include "sms/sms_service.h"

namespace notifications {

class NotificationService {
 public:
  // The handles and the start-up's stop token and wait group; the caller counts Loop in `wg`
  // before it starts it.
  void Init(std::shared_ptr<db::IDB> database, std::shared_ptr<sms::ISmsService> smsService, std::stop_token ctx,
            common::WaitGroup* wg);

  // Passes until the stop token is set; then releases the wait group. The first pass runs at once.
  void Loop();
  // One pass: every due message, pool-size workers at a time; returns once all are done.
  std::expected<void, std::string> processAll();
  // One message: channels, sends, and the outcome written to its row.
  std::expected<void, std::string> sendNotification(domain::UserNotification n);

 private:
  std::shared_ptr<db::IDB> database;
  std::shared_ptr<sms::ISmsService> smsService;
  std::stop_token ctx;
  common::WaitGroup* wgGroupd = nullptr;
};

// notifications_workers_pool_size: at least 1; the conversion error when it is not an integer.
std::expected<int64_t, std::string> PoolSize();

// Attempts after which a message is no longer read.
inline constexpr int64_t kMaxRetries = 5;

namespace internal {
// The pause between passes of loops started afterwards (tests shorten it).
void SetInterval(std::chrono::milliseconds interval);
// Passes finished since the process started.
uint64_t PassCount();
}  // namespace internal

}  // namespace notifications

#pragma once
// The notification loop: every 5 seconds it reads the due messages of the queue and sends each
// by e-mail and SMS as the customer's policy (or the message's template) asks, with a pool of
// workers per pass, and records each attempt in the queue row.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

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
  // One message: channels, sends, and the outcome written to its row. A lookup the database
  // failed leaves the row untouched; a customer that does not exist counts as a failed attempt.
  std::expected<void, std::string> sendNotification(domain::UserNotification n);

 private:
  // Messages that went out but whose row could not be written: they are not sent again while
  // their row still reads unsent, and their outcome is written again at every pass.
  void rememberUnsaved(const domain::UserNotification& n);
  bool isUnsaved(int64_t id);
  void saveUnsaved();

  std::shared_ptr<db::IDB> database;
  std::shared_ptr<sms::ISmsService> smsService;
  std::stop_token ctx;
  common::WaitGroup* wgGroupd = nullptr;
  std::mutex unsavedMu;
  std::unordered_map<int64_t, domain::UserNotification> unsaved;
};

// Workers of one pass, at most.
inline constexpr int64_t kMaxPoolSize = 256;

// notifications_workers_pool_size, within 1..kMaxPoolSize (a value outside is brought to the
// nearer end, with a warning); the conversion error when it is not an integer.
std::expected<int64_t, std::string> PoolSize();

// Attempts after which a message is no longer read.
inline constexpr int64_t kMaxRetries = 5;

namespace internal {
// The pause between passes of loops started afterwards (tests shorten it).
void SetInterval(std::chrono::milliseconds interval);
// Passes finished since the process started.
uint64_t PassCount();
// Worker starts after the first `n` fail as a thread start fails (-1: none fail).
void FailWorkerStartsAfter(int64_t n);
}  // namespace internal

}  // namespace notifications

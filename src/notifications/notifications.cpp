#include "notifications/notifications.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/handles.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/phone.h"
#include "notifications/smtp.h"

namespace notifications {

namespace {

std::atomic<int64_t> intervalMs{5000};
std::atomic<uint64_t> passes{0};
std::atomic<int64_t> workerStartLimit{-1};
// The last out-of-range pool size warned about (1 when none was): the setting is read at every
// pass, the warning is written once per value.
std::atomic<int64_t> warnedPoolSize{1};

// A queue with room for `cap` messages: Push waits while it is full and no stop is asked for,
// Pop while it is empty and not closed.
class Queue {
 public:
  explicit Queue(size_t cap) : cap_(cap) {}
  // False, with `n` left out, once `stop` is asked for while it waits.
  bool Push(domain::UserNotification n, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait(lock, stop, [&] { return items_.size() < cap_; })) return false;
    items_.push_back(std::move(n));
    notEmpty_.notify_one();
    return true;
  }
  std::optional<domain::UserNotification> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    domain::UserNotification n = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return n;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable_any notFull_;
  std::condition_variable notEmpty_;
  std::deque<domain::UserNotification> items_;
  bool closed_ = false;
};

// Failure texts of the attempts, each followed by ";".
void AddError(domain::UserNotification& n, const std::string& text) { n.Error += text + ";"; }

}  // namespace

namespace internal {
void SetInterval(std::chrono::milliseconds interval) { intervalMs = interval.count(); }
uint64_t PassCount() { return passes.load(); }
void FailWorkerStartsAfter(int64_t n) { workerStartLimit = n; }
}  // namespace internal

std::expected<int64_t, std::string> PoolSize() {
  const std::string v = common::Getenv("notifications_workers_pool_size");
  auto n = common::ParseInt64(v);
  if (!n) return std::unexpected(common::GoSyntaxText("Atoi", v, n.error()));
  const int64_t size = std::clamp<int64_t>(*n, 1, kMaxPoolSize);
  if (size != *n && warnedPoolSize.exchange(*n) != *n)
    common::log::Warning("notifications_workers_pool_size ", *n, " is outside 1..", kMaxPoolSize, ", using ", size);
  return size;
}

void NotificationService::rememberUnsaved(const domain::UserNotification& n) {
  std::lock_guard lock(unsavedMu);
  unsaved[n.Id] = n;
}

bool NotificationService::isUnsaved(int64_t id) {
  std::lock_guard lock(unsavedMu);
  return unsaved.contains(id);
}

void NotificationService::saveUnsaved() {
  std::vector<domain::UserNotification> pending;
  {
    std::lock_guard lock(unsavedMu);
    for (const auto& [id, n] : unsaved) pending.push_back(n);
  }
  for (const auto& n : pending) {
    if (auto saved = database->UpdteUserNotification(n); !saved) {
      common::log::Error("Unable to save notification state, id: ", n.Id, ", error: ", saved.error().message);
      continue;
    }
    common::log::Info("Notification state saved, id: ", n.Id);
    std::lock_guard lock(unsavedMu);
    unsaved.erase(n.Id);
  }
}

void NotificationService::Init(std::shared_ptr<db::IDB> db, std::shared_ptr<sms::ISmsService> sms, std::stop_token stop,
                               common::WaitGroup* wg) {
  common::RequireHandle(db, "notifications", "database");
  common::RequireHandle(sms, "notifications", "SMS service");
  database = std::move(db);
  smsService = std::move(sms);
  ctx = std::move(stop);
  wgGroupd = wg;
}

void NotificationService::Loop() {
  std::mutex mu;
  std::condition_variable_any wake;
  while (true) {
    try {
      if (auto pass = processAll(); !pass) common::log::Error(pass.error());
    } catch (const std::exception& e) {
      common::log::Error("Notification pass failed: ", e.what());
    }
    ++passes;
    std::unique_lock lock(mu);
    wake.wait_for(lock, ctx, std::chrono::milliseconds(intervalMs.load()), [] { return false; });
    if (ctx.stop_requested()) break;
  }
  if (wgGroupd) wgGroupd->Done();
}

std::expected<void, std::string> NotificationService::processAll() {
  auto size = PoolSize();
  if (!size) {
    // The same line for the log: the conversion error alone would not say which key is wrong.
    std::string line = "Error converting notifications_workers_pool_size string to int: " + size.error();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return std::unexpected(std::move(line));
  }
  saveUnsaved();
  auto due = database->GetNotifications();
  if (!due) return std::unexpected(due.error().message);

  Queue queue(static_cast<size_t>(*size));
  std::vector<std::jthread> workers;
  // Declared after the workers, so it runs first: on every way out the queue is closed before
  // the workers are joined.
  struct CloseFirst {
    Queue& queue;
    ~CloseFirst() { queue.Close(); }
  } closeFirst{queue};
  for (int64_t i = 0; i < *size; ++i) {
    try {
      const int64_t limit = workerStartLimit.load();
      if (limit >= 0 && i >= limit)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      // The stop is looked for before each message: the rest stay unsent in their rows, due
      // again after the restart.
      workers.emplace_back([&] {
        while (auto n = queue.Pop()) {
          if (ctx.stop_requested()) break;
          if (auto sent = sendNotification(std::move(*n)); !sent)
            common::log::Error("Unable to send notification: ", sent.error());
        }
      });
    } catch (const std::exception& e) {
      common::log::Error("Unable to start notification worker ", i + 1, " of ", *size, ": ", e.what());
      break;
    }
  }
  if (workers.empty()) return std::unexpected(std::string("No notification worker could be started"));
  for (auto& n : *due) {
    if (ctx.stop_requested() || !queue.Push(std::move(n), ctx)) break;
  }
  return {};
}

std::expected<void, std::string> NotificationService::sendNotification(domain::UserNotification n) {
  if (n.Executed) return {};
  // Sent already; only its row is behind.
  if (isUnsaved(n.Id)) return {};

  auto save = [&] {
    auto saved = database->UpdteUserNotification(n);
    if (!saved) common::log::Error("Unable to save notification state, id: ", n.Id, ", error: ", saved.error().message);
    return saved.has_value();
  };
  // A message whose customer or channels do not exist counts as a failed attempt, so that it
  // stops after kMaxRetries instead of being tried at every pass for ever.
  auto failAttempt = [&](const std::string& text) -> std::expected<void, std::string> {
    AddError(n, text);
    ++n.Retries;
    save();
    return std::unexpected(text);
  };

  bool email = false, sms = false, push = false;
  auto policy = database->GetUserNotificationPolicy(n.UserId);
  if (policy) {
    email = policy->SendEmail, sms = policy->SendSms, push = policy->SendPush;
  } else if (!policy.error().IsNoRows()) {
    // The customer's choice is unknown: the template's channels could be ones they turned off.
    return std::unexpected(policy.error().message);
  } else if (auto tmpl = database->GetNotificationsTemplate(n.TemplateId)) {
    email = tmpl->SendEmail, sms = tmpl->SendSms, push = tmpl->SendPush;
  } else if (!tmpl.error().IsNoRows()) {
    return std::unexpected(std::string("policy record not exists"));
  } else {
    return failAttempt("policy record not exists");
  }

  auto user = database->FindUserViaID(n.UserId);
  if (!user) {
    if (!user.error().IsNoRows()) return std::unexpected(user.error().message);
    return failAttempt(user.error().message);
  }

  if (email) {
    auto sent = SendMail(SmtpFromEnv(), Mail{.To = user->Email, .Subject = n.Subject, .HTML = n.Message});
    if (!sent) {
      common::log::Error("Error while sending email: ", sent.error());
      AddError(n, sent.error());
    } else {
      n.Executed = true;
      n.SendingMethod += "Email;";
    }
  }
  if (sms) {
    const std::string text = n.Subject.empty() ? n.Message : n.Subject + ":" + n.Message;
    // The gateway reads a list in the number: only one number is sent to, whatever is stored.
    std::expected<std::string, std::string> sent =
        std::unexpected(std::string("the customer's mobile number is not one phone number"));
    if (common::IsPhone(user->MobileTelephone)) sent = smsService->SendSms(user->MobileTelephone, text);
    if (!sent) {
      common::log::Error("Error while sending sms: ", sent.error());
      AddError(n, sent.error());
    } else {
      n.Executed = true;
      n.SendingMethod += "Sms;";
    }
  }
  // Nothing to send: done.
  if (!email && !sms && !push) n.Executed = true;
  if (!n.Executed) ++n.Retries;
  // Once sent, a message must not go out again because its row still reads unsent.
  if (!save() && n.Executed) rememberUnsaved(n);
  return {};
}

}  // namespace notifications

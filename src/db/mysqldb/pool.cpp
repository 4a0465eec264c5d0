#include "db/mysqldb/pool.h"

#include <soci/soci.h>

namespace mysqldb {
namespace {
// A session idle for longer than this is pinged before it is handed out: the server may have
// closed it meanwhile (wait_timeout).
constexpr auto kPingAfterIdle = std::chrono::seconds(30);
}  // namespace

Lease::Lease(ConnPool* pool, std::unique_ptr<soci::session> s) : pool_(pool), session_(std::move(s)) {}

Lease::Lease(Lease&& o) noexcept : pool_(o.pool_), session_(std::move(o.session_)), broken_(o.broken_) {
  o.pool_ = nullptr;
}

Lease::~Lease() {
  if (pool_ && session_) pool_->Return(std::move(session_), broken_);
}

ConnPool::ConnPool(Opener open, std::size_t maxOpen) : opener_(std::move(open)), maxOpen_(maxOpen) {}

ConnPool::~ConnPool() = default;

std::expected<Lease, std::string> ConnPool::Acquire(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      if (Clock::now() - idle.since < kPingAfterIdle) return Lease(this, std::move(idle.session));
      lock.unlock();
      bool alive = idle.session->is_connected();
      if (alive) return Lease(this, std::move(idle.session));
      idle.session.reset();
      lock.lock();
      --open_;
    }
    if (open_ < maxOpen_) break;
    if (deadline) {
      if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && idle_.empty() && open_ >= maxOpen_)
        return std::unexpected(std::string("context deadline exceeded"));
    } else {
      cv_.wait(lock);
    }
  }
  ++open_;
  lock.unlock();
  try {
    return Lease(this, opener_());
  } catch (const soci::soci_error& e) {
    Return(nullptr, true);
    return std::unexpected(e.get_error_message());
  } catch (const std::exception& e) {
    Return(nullptr, true);
    return std::unexpected(std::string(e.what()));
  }
}

void ConnPool::Adopt(std::unique_ptr<soci::session> s) {
  std::lock_guard lock(mu_);
  ++open_;
  idle_.push_back({std::move(s), Clock::now()});
  cv_.notify_one();
}

void ConnPool::Return(std::unique_ptr<soci::session> s, bool broken) {
  if (broken || !s) {
    s.reset();  // closes the connection outside the lock
    std::lock_guard lock(mu_);
    --open_;
  } else {
    std::lock_guard lock(mu_);
    idle_.push_back({std::move(s), Clock::now()});
  }
  cv_.notify_one();
}

std::size_t ConnPool::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t ConnPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace mysqldb

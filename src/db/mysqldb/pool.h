#pragma once
// A pool of SOCI sessions: opened on demand up to a cap, idle ones re-used. A session is
// borrowed for one operation through a Lease; a session that failed at the connection level
// is dropped instead of going back.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace soci {
class session;
}

namespace mysqldb {

class ConnPool;

class Lease {
 public:
  Lease(ConnPool* pool, std::unique_ptr<soci::session> s);
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  soci::session& operator*() const { return *session_; }
  soci::session* operator->() const { return session_.get(); }
  // The session cannot be trusted any more; it is closed instead of being returned.
  void MarkBroken() { broken_ = true; }

 private:
  ConnPool* pool_;
  std::unique_ptr<soci::session> session_;
  bool broken_ = false;
};

class ConnPool {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens one new session; throws on failure (soci::soci_error or std::exception).
  using Opener = std::function<std::unique_ptr<soci::session>()>;

  static constexpr std::size_t kMaxOpen = 64;

  explicit ConnPool(Opener open, std::size_t maxOpen = kMaxOpen);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // An idle session, or a newly opened one while below the cap, else waits for one to be
  // returned (until `deadline`, when given). The error text is the cause.
  std::expected<Lease, std::string> Acquire(std::optional<Clock::time_point> deadline = std::nullopt);
  // Hands an already open session to the pool as idle (counted as open).
  void Adopt(std::unique_ptr<soci::session> s);

  std::size_t OpenCount() const;
  std::size_t IdleCount() const;

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<soci::session> session;
    Clock::time_point since;
  };
  void Return(std::unique_ptr<soci::session> s, bool broken);

  Opener opener_;
  const std::size_t maxOpen_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;  // idle + leased + being opened
};

}  // namespace mysqldb

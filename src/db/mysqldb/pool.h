#pragma once
// A pool of SOCI sessions: opened on demand up to a cap, idle ones re-used. A session is
// borrowed for one operation through a Lease; a session that failed at the connection level
// is dropped instead of going back, and an idle one is checked before it is handed out.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace soci {
class session;
}

namespace mysqldb {

class ConnPool;
class SocketCut;

// What the pool knows of one open session.
struct SessionState {
  uint64_t sent = 0;           // statements prepared on it
  std::optional<bool> strict;  // whether its own SQL mode refuses values that do not fit; read once
  uint64_t thread = 0;         // the server's id of the session (its thread); 0: unknown
  // A statement sent on it lost its answer: it may still run on the server until ended there.
  bool lost = false;
};

// What became of a statement whose answer was lost, once the pool tried to end it on the server.
enum class LostStatement {
  None,     // no statement of the lease lost its answer
  Ended,    // its session is gone from the server: whatever it did is there to be read, and no more
  Unknown,  // the server could not be asked in time: it may still run, and change rows later
};

// Which server the pool talks to; a few statements differ between the two.
enum class ServerKind { MariaDB, MySQL };

// The kind named by the server's version text (SELECT VERSION()).
ServerKind KindOfServer(std::string_view version);

class Lease {
 public:
  Lease(ConnPool* pool, std::unique_ptr<soci::session> s, std::shared_ptr<SessionState> state);
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  soci::session& operator*() const { return *session_; }
  soci::session* operator->() const { return session_.get(); }
  // The session cannot be trusted any more; it is closed instead of being returned.
  void MarkBroken() { broken_ = true; }
  // A statement sent on the session lost its answer (read time-out, dropped connection): the
  // session is closed, and its server thread ended from a fresh session, so the statement stops
  // holding locks and a session of the server. Without EndLost, that happens in the background
  // once the lease ends.
  void MarkLost();
  // Ends the server thread of a session marked lost now and waits (bounded) until the server no
  // longer lists it; for a write, whose outcome is looked up afterwards.
  LostStatement EndLost();
  // What EndLost found; None when nothing was lost or it did not run.
  LostStatement Lost() const { return lostEnd_; }
  // Statements prepared on the leased connection since it was leased (or renewed).
  uint64_t Sent() const { return state_->sent - sentAtStart_; }
  SessionState& State() const { return *state_; }
  // Swaps the connection for a newly opened one; false (and nothing changed but the old
  // connection marked broken) when none can be opened. The old session stays alive until the
  // lease ends, since statements of the operation may still refer to it.
  bool Renew();
  // Shuts the connection down at `at` unless the lease ends first (a later call moves the time):
  // a statement still waiting for its answer then fails at once, its answer lost, so a caller
  // whose time is its own waits no longer than that, whatever the session's read bound. A
  // session cut so is closed when the lease ends.
  void CutAt(std::chrono::steady_clock::time_point at);

 private:
  // Stops the cut, if any; the session is closed afterwards when it was cut.
  void EndCut();

  ConnPool* pool_;
  std::unique_ptr<soci::session> session_;
  std::shared_ptr<SessionState> state_;
  uint64_t sentAtStart_ = 0;
  bool broken_ = false;
  LostStatement lostEnd_ = LostStatement::None;
  std::vector<std::unique_ptr<soci::session>> retired_;
  std::unique_ptr<SocketCut> cut_;
};

class ConnPool {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens one new session; throws on failure (soci::soci_error or std::exception).
  using Opener = std::function<std::unique_ptr<soci::session>()>;

  static constexpr std::size_t kMaxOpen = 64;

  // `wait`: how long an Acquire without a deadline of its own waits for a free session (none:
  // for as long as it takes).
  explicit ConnPool(Opener open, std::size_t maxOpen = kMaxOpen,
                    std::optional<Clock::duration> wait = std::nullopt);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // An idle session that still answers, or a newly opened one while below the cap, else waits
  // for one to be returned (until `deadline`, else for the pool's wait bound; never past the
  // calling request's common::RequestDeadline, and not at all once that has passed). The error
  // text is the cause.
  std::expected<Lease, std::string> Acquire(std::optional<Clock::time_point> deadline = std::nullopt);
  // Hands an already open session to the pool as idle (counted as open).
  void Adopt(std::unique_ptr<soci::session> s);

  std::size_t OpenCount() const;
  std::size_t IdleCount() const;

  // Set once, before the pool is shared.
  void SetServerKind(ServerKind kind) { kind_ = kind; }
  ServerKind Server() const { return kind_; }

  // Ends the server thread `thread` from a session of its own and waits, bounded, until the
  // server no longer lists it: true then; false when that could not be done or seen in time.
  using Ender = std::function<bool(uint64_t thread)>;
  // Set once, before the pool is shared; without one, nothing is ended on the server.
  void SetEnder(Ender ender) { ender_ = std::move(ender); }
  // Ends `thread` now (false also without an ender).
  bool EndNow(uint64_t thread);
  // Hands `thread` to the pool's background ender, which keeps trying for a while when the
  // server cannot be reached; at most kEndQueue wait, the oldest beyond that are let go.
  void EndLater(uint64_t thread);
  static constexpr std::size_t kEndQueue = 256;

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<soci::session> session;
    std::shared_ptr<SessionState> state;
    Clock::time_point since;
  };
  // Opens a session and gives it its state.
  std::pair<std::unique_ptr<soci::session>, std::shared_ptr<SessionState>> Open();
  void Return(std::unique_ptr<soci::session> s, std::shared_ptr<SessionState> state, bool broken);
  void EndLoop();

  Opener opener_;
  const std::size_t maxOpen_;
  const std::optional<Clock::duration> wait_;
  ServerKind kind_ = ServerKind::MariaDB;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;  // idle + leased + being opened

  Ender ender_;
  struct ToEnd {
    uint64_t thread;
    Clock::time_point since;
  };
  std::deque<ToEnd> toEnd_;  // under mu_
  bool stopping_ = false;
  std::condition_variable endCv_;
  std::thread endThread_;
};

}  // namespace mysqldb

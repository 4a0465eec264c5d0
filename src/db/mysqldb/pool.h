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

// Whose a server thread is: its id is the server's own number, which starts again from 1 when
// the server restarts and means nothing on another server behind the same address. So the id
// goes with the server that issued it (its id, host name and start) and the account it runs as.
struct ServerThread {
  uint64_t thread = 0;    // 0: unknown, never ended
  std::string user;       // the account's user name, as the process list shows it
  std::string client;     // the client's address and port as the server shows them; "" unknown
  uint64_t serverId = 0;  // @@server_id
  std::string host;       // @@hostname
  int64_t started = 0;    // the server's start, UNIX seconds (now less its uptime)

  // The same server and the same start (within a second: the start is read as two rounded counts).
  bool SameIncarnation(const ServerThread& o) const {
    return serverId == o.serverId && host == o.host && started - o.started <= 1 && o.started - started <= 1;
  }
  bool SameServer(const ServerThread& o) const { return serverId == o.serverId && host == o.host; }
};

// What the pool knows of one open session.
struct SessionState {
  uint64_t sent = 0;           // statements prepared on it
  std::optional<bool> strict;  // whether its own SQL mode refuses values that do not fit; read once
  ServerThread thread;         // read once, when it opens
  // A statement sent on it lost its answer: it may still run on the server until ended there.
  bool lost = false;
  std::chrono::steady_clock::time_point lostAt;  // when the answer was given up on
};

// A server thread to end, and when its statement was given up on: a process-list row younger than
// that is not that statement.
struct EndTarget {
  ServerThread who;
  std::chrono::steady_clock::time_point givenUp;
};

// What an attempt to end a server thread found.
enum class EndVerdict {
  Ended,      // it is gone from its server (ended now, or it ended by itself or with a restart)
  Elsewhere,  // the ending session reached another server: nothing ended, and it may still run
  Unreached,  // its server could not be asked in time, or still lists it: it may still run
};
struct EndResult {
  EndVerdict verdict = EndVerdict::Unreached;
  std::string cause;  // why, for a line
};

// What became of a statement whose answer was lost, once the pool tried to end it on the server.
enum class LostStatement {
  None,     // no statement of the lease lost its answer
  Ended,    // its session is gone from the server: whatever it did is there to be read, and no more
  Unknown,  // the server could not be asked in time, or another answered: it may still run
};

// Which server the pool talks to; a few statements differ between the two.
enum class ServerKind { MariaDB, MySQL };

// The kind named by the server's version text (SELECT VERSION()).
ServerKind KindOfServer(std::string_view version);

// While one lives, every wait on the server that the calling thread arms a cut for (a statement,
// a ping, a new session's set-up) is cut at the stop's answer bound too (common::AnswerBound),
// also when the stop begins while it waits: the write that records a booking's outcome must end
// while its answer can still go out.
class FollowStopScope {
 public:
  FollowStopScope() : before_(active) { active = true; }
  ~FollowStopScope() { active = before_; }
  FollowStopScope(const FollowStopScope&) = delete;
  FollowStopScope& operator=(const FollowStopScope&) = delete;
  static bool Active() { return active; }

 private:
  static inline thread_local bool active = false;
  bool before_;
};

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
  // Why EndLost could not end it (Unknown).
  const std::string& LostCause() const { return lostCause_; }
  // A look at the rows that EndLost runs on its own short session, on the server it checked, once
  // the statement is seen gone: bounded as the ending is, and never cut by the request's deadline.
  // It must not throw.
  void LookAfterEnd(std::function<void(soci::session&)> look) { look_ = std::move(look); }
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
  // session cut so is closed when the lease ends. A connection renewed meanwhile is cut at the
  // same time, its set-up included. Throws (std::system_error) when the cut cannot be armed.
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
  std::string lostCause_;
  std::function<void(soci::session&)> look_;
  std::vector<std::unique_ptr<soci::session>> retired_;
  std::unique_ptr<SocketCut> cut_;
  std::optional<std::chrono::steady_clock::time_point> cutAt_;
};

class ConnPool {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens one new session; throws on failure (soci::soci_error or std::exception).
  using Opener = std::function<std::unique_ptr<soci::session>()>;
  // Prepares a session the opener has just connected (its session settings); throws on failure.
  using SetUp = std::function<void(soci::session&)>;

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
  // calling request's common::RequestDeadline, and not at all once that has passed). Every wait
  // on the server ends by then too: the ping of a long-idle session (one at most: after a failed
  // one, the sessions idle as long are closed unpinged) and a new session's set-up are cut at
  // that time. The error text is the cause.
  std::expected<Lease, std::string> Acquire(std::optional<Clock::time_point> deadline = std::nullopt);
  // Hands an already open session to the pool as idle (counted as open).
  void Adopt(std::unique_ptr<soci::session> s);

  std::size_t OpenCount() const;
  std::size_t IdleCount() const;

  // Set once, before the pool is shared: run on each session the pool opens, within the
  // acquisition's bound.
  void SetSetUp(SetUp setUp) { setUp_ = std::move(setUp); }
  // Set once, before the pool is shared.
  void SetServerKind(ServerKind kind) { kind_ = kind; }
  ServerKind Server() const { return kind_; }

  // Ends the target's thread from a session of its own, only once that session shows it to be the
  // one given up on, and waits, bounded, until the server no longer lists it; then runs `look`
  // (when given) on that session.
  using Ender = std::function<EndResult(const EndTarget& target, const std::function<void(soci::session&)>& look)>;
  // Set once, before the pool is shared; without one, nothing is ended on the server.
  void SetEnder(Ender ender) { ender_ = std::move(ender); }
  // Ends the target now (Unreached without an ender).
  EndResult EndNow(const EndTarget& target, const std::function<void(soci::session&)>& look = {});
  // Hands the target to the pool's background ender, which keeps trying for a while when the
  // server cannot be reached; at most kEndQueue wait, the oldest beyond that are let go.
  void EndLater(const EndTarget& target);
  static constexpr std::size_t kEndQueue = 256;

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<soci::session> session;
    std::shared_ptr<SessionState> state;
    Clock::time_point since;
  };
  // Opens a session and gives it its state; its set-up and the reads of its identity are cut at
  // `until`.
  std::pair<std::unique_ptr<soci::session>, std::shared_ptr<SessionState>> Open(
      std::optional<Clock::time_point> until);
  void Return(std::unique_ptr<soci::session> s, std::shared_ptr<SessionState> state, bool broken);
  void EndLoop();

  Opener opener_;
  SetUp setUp_;
  const std::size_t maxOpen_;
  const std::optional<Clock::duration> wait_;
  ServerKind kind_ = ServerKind::MariaDB;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;  // idle + leased + being opened

  Ender ender_;
  struct ToEnd {
    EndTarget target;
    Clock::time_point since;
  };
  std::deque<ToEnd> toEnd_;  // under mu_
  bool stopping_ = false;
  std::condition_variable endCv_;
  std::thread endThread_;
};

}  // namespace mysqldb

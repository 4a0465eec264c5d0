#include "db/mysqldb/pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <soci/soci.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <system_error>

#include "common/deadline.h"
#include "common/drain.h"
#include "common/log.h"
#include "db/mysqldb/sqlutil.h"

namespace mysqldb {
namespace {
// A session idle for longer than this is pinged before it is handed out, whatever its socket
// shows: a firewall may have dropped it without a word.
constexpr auto kPingAfterIdle = std::chrono::seconds(30);
// How long the background ender keeps trying to end a server thread while the server cannot be
// reached (a stopped server resumes its threads where they were), and how long it rests between.
constexpr auto kEndRetryFor = std::chrono::minutes(5);
constexpr auto kEndRetryPause = std::chrono::seconds(1);

// Counts the statements prepared on one session, so that an operation can tell whether any of
// its statements has reached the server yet.
class StatementCounter : public soci::logger_impl {
 public:
  explicit StatementCounter(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
  void start_query(const std::string&) override { ++state_->sent; }

 private:
  logger_impl* do_clone() const override { return new StatementCounter(state_); }
  std::shared_ptr<SessionState> state_;
};

// Whose thread the session is, read once: the id alone names whoever holds it after a restart.
// Unknown (`unknown` says why), it is never ended.
std::shared_ptr<SessionState> Track(soci::session& s, std::string& unknown) {
  auto state = std::make_shared<SessionState>();
  try {
    state->thread = sql::ThisThread(s);
  } catch (const std::exception& e) {
    unknown = sql::ErrorText(e);
  }
  s.set_logger(soci::logger(new StatementCounter(state)));
  return state;
}

void LogUnknownThread(const std::string& cause) {
  common::log::Warning("Database session opened, its server thread not known (", cause,
                       "): never ended on the server if given up on");
}

int SocketOf(soci::session& s) {
  MYSQL* conn = sql::Handle(s);
  return conn ? static_cast<int>(mysql_get_socket(conn)) : -1;
}

// A descriptor of the cut's own for a connection's socket. The client library closes its own
// after a failed send, and the number then goes to whatever socket the process opens next; a
// duplicate keeps naming the connection's socket until it is closed here.
class OwnSocket {
 public:
  OwnSocket() = default;
  explicit OwnSocket(int fd) {
    if (fd < 0) return;
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "no descriptor for the connection's cut");
  }
  ~OwnSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnSocket(const OwnSocket&) = delete;
  OwnSocket& operator=(const OwnSocket&) = delete;
  void Swap(OwnSocket& o) noexcept { std::swap(fd_, o.fd_); }
  void Shut() const {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_ = -1;
};

}  // namespace

// Shuts a connection's socket down at a time point, from a thread of its own, unless stopped
// first. The socket stays open (the lease keeps its session) until the cut is stopped, and the
// cut only ever shuts the socket it was given, through a descriptor of its own.
class SocketCut {
 public:
  SocketCut(int fd, ConnPool::Clock::time_point at) : fd_(fd), at_(at), thread_([this] { Run(); }) {
    if (FollowStopScope::Active())
      watch_ = common::stopDeadline().Watch([this](ConnPool::Clock::time_point end) {
        std::lock_guard lock(mu_);
        at_ = std::min(at_, end - common::kAnswerMargin);
        cv_.notify_all();
      });
  }
  ~SocketCut() { Stop(); }
  SocketCut(const SocketCut&) = delete;
  SocketCut& operator=(const SocketCut&) = delete;

  // The lease's connection was renewed: the new one is cut instead (at once when the time is up).
  // Throws, changing nothing, when it cannot be.
  void Retarget(int fd) {
    OwnSocket fresh(fd);
    std::lock_guard lock(mu_);
    fd_.Swap(fresh);
    if (cut_) fd_.Shut();
  }
  // Waits for its thread; true when the socket was shut down.
  bool Stop() {
    if (watch_) common::stopDeadline().Unwatch(std::exchange(watch_, 0));
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return cut_;
  }

 private:
  // The time may move earlier while it waits (the stop began).
  void Run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (ConnPool::Clock::now() >= at_) {
        fd_.Shut();
        cut_ = true;
        return;
      }
      const auto at = at_;
      cv_.wait_until(lock, at);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  OwnSocket fd_;
  ConnPool::Clock::time_point at_;
  bool stopped_ = false;
  bool cut_ = false;
  uint64_t watch_ = 0;  // its watch of the stop's deadline; 0: none
  std::thread thread_;  // last: starts once the rest is set
};

namespace {

// An idle session is handed out when it still answers, dropped when it does not, and neither
// when the caller's time ran out while it was asked.
enum class IdleCheck { Answers, Dead, OutOfTime };

// An idle connection that the server has closed (a restart, a kill, wait_timeout) has its end
// of file, or a last error packet, waiting on the socket; a sound idle one has nothing to read.
// Only then, or after a long idle time, is a round trip spent on a ping, and it waits no longer
// than `until`: a silent server would hold it for the whole read bound.
IdleCheck CheckIdle(soci::session& s, bool longIdle, std::optional<ConnPool::Clock::time_point> until) {
  MYSQL* conn = sql::Handle(s);
  if (!conn) return !longIdle || s.is_connected() ? IdleCheck::Answers : IdleCheck::Dead;
  if (!longIdle) {
    pollfd p{static_cast<int>(mysql_get_socket(conn)), POLLIN | POLLPRI, 0};
    if (::poll(&p, 1, 0) == 0) return IdleCheck::Answers;
  }
  std::optional<SocketCut> cut;
  if (until) cut.emplace(SocketOf(s), *until);
  const bool answers = mysql_ping(conn) == 0;
  if (cut && cut->Stop()) return IdleCheck::OutOfTime;
  return answers ? IdleCheck::Answers : IdleCheck::Dead;
}

}  // namespace

ServerKind KindOfServer(std::string_view version) {
  return version.find("MariaDB") != std::string_view::npos ? ServerKind::MariaDB : ServerKind::MySQL;
}

Lease::Lease(ConnPool* pool, std::unique_ptr<soci::session> s, std::shared_ptr<SessionState> state)
    : pool_(pool), session_(std::move(s)), state_(std::move(state)), sentAtStart_(state_->sent) {}

Lease::Lease(Lease&& o) noexcept
    : pool_(o.pool_),
      session_(std::move(o.session_)),
      state_(o.state_),
      sentAtStart_(o.sentAtStart_),
      broken_(o.broken_),
      lostEnd_(o.lostEnd_),
      lostCause_(std::move(o.lostCause_)),
      look_(std::move(o.look_)),
      retired_(std::move(o.retired_)),
      cut_(std::move(o.cut_)),
      cutAt_(o.cutAt_) {
  o.pool_ = nullptr;
}

Lease::~Lease() {
  EndCut();
  if (pool_ && session_) pool_->Return(std::move(session_), std::move(state_), broken_);
}

void Lease::MarkLost() {
  broken_ = true;
  // Ended already: the failure seen again by the caller is the same statement's.
  if (lostEnd_ == LostStatement::Ended) return;
  if (!state_->lost) state_->lostAt = ConnPool::Clock::now();
  state_->lost = true;
}

LostStatement Lease::EndLost() {
  if (!state_->lost) return lostEnd_;
  EndResult r{EndVerdict::Unreached, "no ender"};
  if (!pool_ || state_->thread.thread == 0) {
    r.cause = "its server thread is not known";
  } else {
    r = pool_->EndNow({state_->thread, state_->lostAt}, look_);
  }
  // One that may still run on its server is handed to the background ender when the lease ends;
  // one seen on another server is not: the ender would find the same.
  if (r.verdict != EndVerdict::Unreached) state_->lost = false;
  lostEnd_ = r.verdict == EndVerdict::Ended ? LostStatement::Ended : LostStatement::Unknown;
  lostCause_ = r.verdict == EndVerdict::Ended ? "" : r.cause;
  return lostEnd_;
}

bool Lease::Renew() {
  broken_ = true;
  if (!pool_) return false;
  // A request past its deadline gets its error now, not after a new connection's connect.
  auto until = common::RequestDeadline();
  if (until && ConnPool::Clock::now() >= *until) return false;
  if (cutAt_ && (!until || *cutAt_ < *until)) until = cutAt_;
  try {
    auto [fresh, state] = pool_->Open(until);
    if (cut_) cut_->Retarget(SocketOf(*fresh));
    // The new connection takes the old one's place in the pool's count.
    retired_.push_back(std::move(session_));
    session_ = std::move(fresh);
    state_ = std::move(state);
    sentAtStart_ = state_->sent;
    broken_ = false;
    return true;
  } catch (...) {
    return false;
  }
}

ConnPool::ConnPool(Opener open, std::size_t maxOpen, std::optional<Clock::duration> wait)
    : opener_(std::move(open)), maxOpen_(maxOpen), wait_(wait) {}

ConnPool::~ConnPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  endCv_.notify_all();
  if (endThread_.joinable()) endThread_.join();
}

EndResult ConnPool::EndNow(const EndTarget& target, const std::function<void(soci::session&)>& look) {
  if (!ender_) return {EndVerdict::Unreached, "no ender"};
  return ender_(target, look);
}

void ConnPool::EndLater(const EndTarget& target) {
  if (!ender_ || target.who.thread == 0) return;
  std::optional<uint64_t> dropped;
  std::string noThread;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (toEnd_.size() >= kEndQueue) {
      dropped = toEnd_.front().target.who.thread;
      toEnd_.pop_front();
    }
    toEnd_.push_back({target, Clock::now()});
    // Called as a lease ends: a thread that cannot start loses this ending, never the process.
    if (!endThread_.joinable()) {
      try {
        endThread_ = std::thread([this] { EndLoop(); });
      } catch (const std::exception& e) {
        toEnd_.pop_back();
        noThread = e.what();
      }
    }
  }
  endCv_.notify_one();
  if (dropped)
    common::log::Error("Database session ", *dropped, " given up on is not ended on the server: too many waiting");
  if (!noThread.empty())
    common::log::Error("Database session ", target.who.thread, " given up on is not ended on the server: ", noThread);
}

void ConnPool::EndLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (toEnd_.empty()) {
      endCv_.wait(lock);
      continue;
    }
    const ToEnd next = toEnd_.front();
    toEnd_.pop_front();
    lock.unlock();
    const EndResult r = ender_(next.target, {});
    lock.lock();
    // Ended, or another server answers for its address: nothing more to do here (the ender's
    // line says which).
    if (r.verdict != EndVerdict::Unreached) continue;
    if (Clock::now() - next.since < kEndRetryFor) {
      toEnd_.push_back(next);
    } else {
      common::log::Error("Database session ", next.target.who.thread,
                         " given up on is not ended on the server: ", r.cause);
    }
    endCv_.wait_for(lock, kEndRetryPause, [this] { return stopping_; });
  }
}


std::pair<std::unique_ptr<soci::session>, std::shared_ptr<SessionState>> ConnPool::Open(
    std::optional<Clock::time_point> until) {
  auto s = opener_();
  // The server may fall silent right after its greeting: the statements that follow wait no
  // longer than the connect did.
  std::optional<SocketCut> cut;
  if (until) cut.emplace(SocketOf(*s), *until);
  const auto cutOff = [] {
    return std::runtime_error("context deadline exceeded (a new database session's set-up got no answer in time)");
  };
  try {
    if (setUp_) setUp_(*s);
  } catch (...) {
    if (cut && cut->Stop()) throw cutOff();
    throw;
  }
  std::string unknown;
  auto state = Track(*s, unknown);
  if (cut && cut->Stop()) throw cutOff();
  if (!unknown.empty()) LogUnknownThread(unknown);
  return {std::move(s), std::move(state)};
}

std::expected<Lease, std::string> ConnPool::Acquire(std::optional<Clock::time_point> deadline) {
  if (!deadline && wait_) deadline = Clock::now() + *wait_;
  // A request waits no longer than its own deadline, which its time in the queue has used up
  // in part: a queue that waited out a stall is answered at once, not one bound after another.
  if (auto request = common::RequestDeadline(); request && (!deadline || *request < *deadline)) {
    deadline = request;
    if (Clock::now() >= *deadline) return std::unexpected(std::string("context deadline exceeded"));
  }
  // Sessions go back to the end of the list, so the ones below a long-idle session have been
  // idle longer still: after one failed ping they are closed without one of their own.
  bool pinged = false;
  // One not asked goes back as it was, its idle time kept.
  const auto putBack = [this](Idle idle) {
    {
      std::lock_guard relock(mu_);
      idle_.push_back(std::move(idle));
    }
    cv_.notify_one();
  };
  std::unique_lock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      const bool longIdle = Clock::now() - idle.since >= kPingAfterIdle;
      IdleCheck check = IdleCheck::Dead;
      if (!(longIdle && pinged)) {
        if (longIdle && deadline && Clock::now() >= *deadline) {
          putBack(std::move(idle));
          return std::unexpected(std::string("context deadline exceeded"));
        }
        pinged = pinged || longIdle;
        try {
          check = CheckIdle(*idle.session, longIdle, deadline);
        } catch (const std::exception& e) {  // no cut could be armed: it is not asked
          putBack(std::move(idle));
          return std::unexpected(std::string(e.what()));
        }
      }
      if (check == IdleCheck::Answers) return Lease(this, std::move(idle.session), std::move(idle.state));
      idle.session.reset();
      lock.lock();
      --open_;
      if (check == IdleCheck::OutOfTime) {
        cv_.notify_one();
        return std::unexpected(
            std::string("context deadline exceeded (an idle database session did not answer its ping in time)"));
      }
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
    auto [s, state] = Open(deadline);
    return Lease(this, std::move(s), std::move(state));
  } catch (const soci::soci_error& e) {
    Return(nullptr, nullptr, true);
    return std::unexpected(e.get_error_message());
  } catch (const std::exception& e) {
    Return(nullptr, nullptr, true);
    return std::unexpected(std::string(e.what()));
  }
}

void ConnPool::Adopt(std::unique_ptr<soci::session> s) {
  std::string unknown;
  auto state = Track(*s, unknown);
  if (!unknown.empty()) LogUnknownThread(unknown);
  std::lock_guard lock(mu_);
  ++open_;
  idle_.push_back({std::move(s), std::move(state), Clock::now()});
  cv_.notify_one();
}

void ConnPool::Return(std::unique_ptr<soci::session> s, std::shared_ptr<SessionState> state, bool broken) {
  // Its statement may still run on the server, holding locks and a session there.
  if (state && state->lost) EndLater({state->thread, state->lostAt});
  if (broken || !s) {
    s.reset();  // closes the connection outside the lock
    std::lock_guard lock(mu_);
    --open_;
  } else {
    std::lock_guard lock(mu_);
    idle_.push_back({std::move(s), std::move(state), Clock::now()});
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

void Lease::CutAt(ConnPool::Clock::time_point at) {
  EndCut();
  cutAt_.reset();
  if (!session_) return;
  cut_ = std::make_unique<SocketCut>(SocketOf(*session_), at);
  cutAt_ = at;
}

void Lease::EndCut() {
  if (!cut_) return;
  if (cut_->Stop()) broken_ = true;
  cut_.reset();
}

}  // namespace mysqldb

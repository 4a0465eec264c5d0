#include "web/server.h"

#include "support/process.h"
#include "support/tls_fixtures.h"
#include "web/router.h"
#include "support/test_log.h"
#include "web/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace web {
namespace {

using namespace std::chrono_literals;

// The checked build (AddressSanitizer): memory figures differ.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A bare blocking client, so that the test sees exactly what goes over the wire.
class RawConn {
 public:
  // `from`: the IPv4 address the connection comes from (a loopback one of the client's choice).
  explicit RawConn(uint16_t port, const char* host = "127.0.0.1", int family = AF_INET, time_t timeout_s = 5,
                   const char* from = nullptr) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind failed");
    }
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host, &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host, &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) throw std::runtime_error("connect failed");
  }
  ~RawConn() { ::close(fd_); }
  int fd() const { return fd_; }

  uint16_t LocalPort() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  void Send(const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // One whole response (head and Content-Length body), or "" when the peer closed first.
  std::string ReadResponse() {
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return "";
    size_t len = 0;
    std::string head = buf_.substr(0, head_end);
    for (std::string name : {"Content-Length: ", "content-length: "})
      if (size_t at = head.find(name); at != std::string::npos) len = std::stoul(head.substr(at + name.size()));
    while (buf_.size() < head_end + 4 + len)
      if (!Fill()) return "";
    std::string out = buf_.substr(0, head_end + 4 + len);
    buf_.erase(0, out.size());
    return out;
  }
  // True when the server closed the connection (before the receive time-out).
  bool PeerClosed() {
    if (!buf_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // Everything until the server closes.
  std::string ReadAll() {
    while (Fill()) {
    }
    return std::exchange(buf_, {});
  }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

std::string BodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

struct Started {
  std::unique_ptr<Server> server;
  uint16_t port;
};

Started StartServer(ServerOptions opts) {
  if (opts.host.empty()) opts.host = "127.0.0.1";
  auto s = std::make_unique<Server>(std::move(opts));
  auto ok = s->Start();
  if (!ok) throw std::runtime_error(ok.error());
  uint16_t port = s->Port();
  return {std::move(s), port};
}

Handler Echo() {
  return [](ResponseWriter& w, Request& r) { w.Write(r.Method() + " " + r.Path() + " " + r.RemoteAddr()); };
}

// The test certificate and key, for a TLS listener.
auto FixtureTls() {
  const std::string& dir = support::TlsFixtureDir();
  return LoadServerTls({.certificateFile = dir + "/server.pem",
                        .keyFile = dir + "/server.key",
                        .rsaKeyFile = false,
                        .passphrase = "",
                        .requireClientCertificate = false});
}

// Answers "method path body" and keeps the paths it served, to show what was never served.
class Served {
 public:
  Handler Recorder() {
    return [this](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lock(mu_);
        paths_.push_back(r.Path());
      }
      w.Write(r.Method() + " " + r.Path() + " " + r.Body());
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(paths_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

TEST(Server, KeepsAliveAndReportsTheRemoteAddress) {
  ServerOptions opts;
  opts.handler = Echo();
  auto [server, port] = StartServer(std::move(opts));
  ASSERT_NE(port, 0);
  RawConn c(port);
  std::string addr = "127.0.0.1:" + std::to_string(c.LocalPort());
  c.Send(Get("/one"));
  std::string first = c.ReadResponse();
  c.Send(Get("/two"));
  std::string second = c.ReadResponse();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_EQ(BodyOf(first), "GET /one " + addr);
  EXPECT_EQ(BodyOf(second), "GET /two " + addr);
  EXPECT_NE(first.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(first.find("Content-Length: " + std::to_string(BodyOf(first).size()) + "\r\n"), std::string::npos);
}

TEST(Server, AnswersHeadWithLengthButNoBody) {
  ServerOptions opts;
  opts.handler = [](ResponseWriter& w, Request&) { w.Write("12345"); };
  auto [server, port] = StartServer(std::move(opts));
  RawConn c(port);
  c.Send("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = c.ReadAll();
  EXPECT_NE(all.find("Content-Length: 5\r\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\n")) << all;
}

TEST(Server, RefusesBodiesOverTheLimit) {
  ServerOptions opts;
  opts.handler = [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.Body().size())); };
  auto [server, port] = StartServer(std::move(opts));
  const size_t limit = 8u << 20;
  {
    RawConn c(port);
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n" +
           std::string(limit, 'a'));
    std::string res = c.ReadResponse();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res.substr(0, 40);
    EXPECT_EQ(BodyOf(res), std::to_string(limit));
  }
  {
    RawConn c(port);
    c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 413")) << "declared length";
  }
  {
    // A chunked body gives no length up front; the limit still holds while reading.
    RawConn c(port);
    std::string chunk(1u << 20, 'b');
    std::string req = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 9; ++i) req += "100000\r\n" + chunk + "\r\n";
    req += "0\r\n\r\n";
    std::thread sender([&] { c.Send(req); });
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 413")) << "chunked";
    sender.join();
  }
}

TEST(Server, ReportsConnectionStatesInOrder) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  ServerOptions opts;
  opts.handler = Echo();
  opts.on_state = [&](const std::string& addr, ConnState s) {
    std::lock_guard lock(mu);
    seen.emplace_back(addr, ConnStateName(s));
  };
  auto [server, port] = StartServer(std::move(opts));
  std::string addr;
  {
    RawConn c(port);
    addr = "127.0.0.1:" + std::to_string(c.LocalPort());
    c.Send(Get("/a"));
    c.ReadResponse();
    c.Send(Get("/b"));
    c.ReadResponse();
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard lock(mu);
    if (!seen.empty() && seen.back().second == "closed") break;
  }
  std::lock_guard lock(mu);
  std::vector<std::pair<std::string, std::string>> want = {
      {addr, "new"}, {addr, "active"}, {addr, "idle"}, {addr, "active"}, {addr, "idle"}, {addr, "closed"}};
  EXPECT_EQ(seen, want);
}

TEST(Server, ConnectionThatSendsNothingNeverTurnsActive) {
  std::mutex mu;
  std::vector<std::string> seen;
  ServerOptions opts;
  opts.handler = Echo();
  opts.on_state = [&](const std::string&, ConnState s) {
    std::lock_guard lock(mu);
    seen.push_back(ConnStateName(s));
  };
  auto [server, port] = StartServer(std::move(opts));
  { RawConn c(port); }
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"new", "closed"}));
}

TEST(Server, SlowHeaderIsCutButIdleConnectionIsKept) {
  ServerOptions opts;
  opts.handler = Echo();
  opts.header_timeout = 200ms;
  auto [server, port] = StartServer(std::move(opts));
  RawConn idle(port);
  idle.Send(Get("/first"));
  ASSERT_NE(idle.ReadResponse(), "");
  RawConn slow(port);
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n");  // and never the blank line
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.PeerClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The idle one sat through the same sweeps and still serves.
  idle.Send(Get("/second"));
  EXPECT_EQ(BodyOf(idle.ReadResponse()), "GET /second 127.0.0.1:" + std::to_string(idle.LocalPort()));
}

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Heads of 60 KiB that never end, sent a few KiB at a time to every connection in turn: each holds
// little more than its bytes until its deadline (its buffer once doubled as it grew, and the
// outgrown ones stayed behind: 147 KB each), and a newcomer is served all the while. Twice the
// bytes bound it; the checked build's redzones, shadow and allocator caches add to it and vary
// with the machine's load (1.4 to 2.1 times the bytes measured there), so it gets three times.
// 0 when it holds; 1 over the bound, 2 when the newcomer is not served, 3 when the heads are not
// taken in.
int UnfinishedHeadsHoldLittle() {
  constexpr size_t kHeads = 500, kHead = 60u << 10, kStep = 4u << 10;
  ServerOptions opts;
  opts.handler = Echo();
  opts.header_timeout = 60s;
  auto [server, port] = StartServer(std::move(opts));
  {
    RawConn warm(port);
    warm.Send(Get("/warm"));
    if (warm.ReadResponse().empty()) return 2;
  }
  const long before = ResidentKiB();
  std::vector<std::unique_ptr<RawConn>> heads;
  for (size_t i = 0; i < kHeads; ++i) heads.push_back(std::make_unique<RawConn>(port));
  const std::string start = "GET /never HTTP/1.1\r\nHost: x\r\nX-A: ", step(kStep, 'a');
  for (auto& h : heads) h->Send(start);
  for (size_t sent = start.size(); sent < kHead; sent += kStep) {
    std::this_thread::sleep_for(20ms);
    for (auto& h : heads) h->Send(step);
  }
  // Everything sent has been taken by the server's side, and read.
  const bool taken = support::WaitUntil(
      [&] {
        return std::all_of(heads.begin(), heads.end(), [](const auto& h) {
          int queued = 0;
          return ::ioctl(h->fd(), SIOCOUTQ, &queued) == 0 && queued == 0;
        });
      },
      30s);
  if (!taken) return 3;
  std::this_thread::sleep_for(500ms);
  const long per = (ResidentKiB() - before) * 1024 / static_cast<long>(kHeads);
  std::cerr << "resident bytes per unfinished head of " << kHead << ": " << per << "\n";
  if (per >= static_cast<long>((kSanitized ? 3 : 2) * kHead)) return 1;

  RawConn next(port);
  next.Send(Get("/next"));
  return BodyOf(next.ReadResponse()) == "GET /next 127.0.0.1:" + std::to_string(next.LocalPort()) ? 0 : 2;
}

// In a process of its own, so that what earlier tests left with the allocator does not blur the
// figure.
TEST(ServerDeathTest, UnfinishedHeadsHoldLittleMoreThanTheirBytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(UnfinishedHeadsHoldLittle()), ::testing::ExitedWithCode(0), "");
}

TEST(Server, IPv6RemoteAddressIsBracketed) {
  ServerOptions opts;
  opts.host = "::1";
  opts.handler = Echo();
  Server server(std::move(opts));
  if (!server.Start()) GTEST_SKIP() << "no IPv6 loopback here";
  RawConn c(server.Port(), "::1", AF_INET6);
  c.Send(Get("/"));
  EXPECT_EQ(BodyOf(c.ReadResponse()), "GET / [::1]:" + std::to_string(c.LocalPort()));
}

TEST(Server, BindFailureIsReturned) {
  ServerOptions opts;
  opts.handler = Echo();
  auto [first, port] = StartServer(opts);
  opts.host = "127.0.0.1";
  opts.port = std::to_string(port);
  Server second(opts);
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find(std::to_string(port)), std::string::npos) << started.error();

  opts.port = "not-a-port";
  Server third(opts);
  EXPECT_FALSE(third.Start());
}

TEST(Server, StopLetsARunningRequestFinishAndClosesIdleOnes) {
  std::promise<void> entered;
  ServerOptions opts;
  opts.handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      entered.set_value();
      std::this_thread::sleep_for(300ms);
    }
    w.Write("done " + r.Path());
  };
  auto [server, port] = StartServer(std::move(opts));
  RawConn idle(port);
  idle.Send(Get("/quick"));
  ASSERT_EQ(BodyOf(idle.ReadResponse()), "done /quick");

  RawConn busy(port);
  busy.Send(Get("/slow"));
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&, s = server.get()] { s->Stop(5s); });

  EXPECT_TRUE(idle.PeerClosed());
  std::string res = busy.ReadResponse();
  EXPECT_EQ(BodyOf(res), "done /slow");
  EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
  EXPECT_TRUE(busy.PeerClosed());
  stopped.get();
  EXPECT_THROW(RawConn late(port), std::runtime_error);
}

TEST(Server, StopClosesWhatOutlivesTheBound) {
  std::atomic<bool> release{false};
  std::promise<void> entered;
  ServerOptions opts;
  opts.handler = [&](ResponseWriter& w, Request&) {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(5ms);
    w.Write("late");
  };
  auto [server, port] = StartServer(std::move(opts));
  const size_t logged = testsupport::ReadLog().size();
  RawConn busy(port);
  busy.Send(Get("/pay?token=s3cret"));
  entered.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  server->Stop(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(busy.ReadResponse(), "");  // dropped, not answered
  release = true;
  // Named, so that nobody takes whatever it did for answered; its path only, as sent.
  const std::string log = testsupport::ReadLog().substr(logged);
  EXPECT_NE(log.find("Request not answered (still running when its listener closed), method: GET, url: \\\"/pay\\\", ip: "
                     "127.0.0.1:" + std::to_string(busy.LocalPort())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST(Server, HandlerExceptionAnswers500) {
  ServerOptions opts;
  opts.handler = [](ResponseWriter& w, Request& r) {
    // A header Beast's fields cannot carry fails while the answer is built.
    if (r.Path() == "/huge-header") w.Header().Set("X-Huge", std::string(70000, 'h'));
    w.Write("partial");
    if (r.Path() == "/std") throw std::runtime_error("boom");
    if (r.Path() == "/other") throw 42;  // not a std::exception: still the request's failure only
  };
  auto [server, port] = StartServer(std::move(opts));
  for (std::string path : {"/std", "/other", "/huge-header"}) {
    SCOPED_TRACE(path);
    RawConn c(port);
    c.Send(Get(path));
    std::string res = c.ReadResponse();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 500")) << res.substr(0, 200);
    EXPECT_EQ(BodyOf(res), "");
  }
}


TEST(Server, ServesPipelinedRequestsInOrder) {
  ServerOptions opts;
  opts.handler = Echo();
  auto [server, port] = StartServer(std::move(opts));
  RawConn c(port);
  // Both requests in one segment: the second is already read when the first is answered.
  c.Send(Get("/one") + Get("/two"));
  std::string addr = "127.0.0.1:" + std::to_string(c.LocalPort());
  EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /one " + addr);
  EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /two " + addr);
}

TEST(Server, AnswersExpectContinueBeforeTheBody) {
  ServerOptions opts;
  opts.handler = [](ResponseWriter& w, Request& r) { w.Write("got " + r.Body()); };
  auto [server, port] = StartServer(std::move(opts));
  RawConn c(port);
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  std::string res = c.ReadResponse();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res;
  EXPECT_EQ(BodyOf(res), "got hello");
}

// Handlers that wait for each other only finish when each got a worker of its own at once.
TEST(Server, RunsBlockingHandlersSideBySide) {
  constexpr int kRequests = 6;
  std::mutex mu;
  std::condition_variable all_in;
  int entered = 0;
  ServerOptions opts;
  opts.workers = kRequests;
  opts.io_threads = 2;
  opts.handler = [&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    ++entered;
    all_in.notify_all();
    bool met = all_in.wait_for(lock, 3s, [&] { return entered == kRequests; });
    w.Write(met ? "met" : "alone");
  };
  auto [server, port] = StartServer(std::move(opts));
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kRequests; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    conns.back()->Send(Get("/wait"));
  }
  for (auto& c : conns) EXPECT_EQ(BodyOf(c->ReadResponse()), "met");
}

// The worker writes an answer itself only as far as the socket takes it at once: the rest of a
// large answer to a client that does not read goes out from the I/O thread, so the one worker is
// free for the next connection, and the large answer still arrives whole and in order.
TEST(Server, ClientThatDoesNotReadHoldsNoWorker) {
  std::string big(32u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ServerOptions opts;
  opts.workers = 1;
  opts.handler = [&](ResponseWriter& w, Request& r) { w.Write(r.Path() == "/big" ? big : "small"); };
  auto [server, port] = StartServer(std::move(opts));
  // Long receive time-outs: on a loaded machine 32 MB through the sanitizers takes a while.
  RawConn slow(port, "127.0.0.1", AF_INET, 60);
  slow.Send(Get("/big"));
  RawConn other(port, "127.0.0.1", AF_INET, 60);
  for (int i = 0; i < 3; ++i) {
    other.Send(Get("/next"));
    EXPECT_EQ(BodyOf(other.ReadResponse()), "small");
  }
  std::string res = slow.ReadResponse();
  ASSERT_FALSE(res.empty());
  EXPECT_TRUE(BodyOf(res) == big) << "answer of " << BodyOf(res).size() << " bytes differs";
  slow.Send(Get("/again"));  // and the connection serves on afterwards
  EXPECT_EQ(BodyOf(slow.ReadResponse()), "small");
}

// A router's routes may block and run on the workers; what reaches no route is answered on the
// I/O thread. Either way the answers are those of Router::Serve.
class RoutedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Use([](Handler next) {
      return [next](ResponseWriter& w, Request& r) {
        w.Header().Set("X-Mw", "1");
        next(w, r);
      };
    });
    router_.NotFound([](ResponseWriter& w, Request& r) {
      if (r.Path() == "/boom") throw std::runtime_error("not-found failed");
      w.WriteHeader(404);
      w.Write("missing " + r.Path());
    });
    router_.Handle("/item/{id}", [](ResponseWriter& w, Request& r) { w.Write("item " + r.PathVar("id")); }, {"GET"});
    router_.Handle("/slow", [this](ResponseWriter& w, Request&) {
      w.Write(release_.wait_for(3s) == std::future_status::ready ? "slow done" : "slow timed out");
    });
  }

  Started Start() {
    ServerOptions opts;
    opts.handler = router_.AsHandler();
    opts.io_threads = 1;  // a handler run on the I/O thread would hold every connection up
    return StartServer(std::move(opts));
  }

  Router router_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
};

TEST_F(RoutedServer, SlowRouteHoldsUpNoOtherConnection) {
  auto [server, port] = Start();
  RawConn slow(port);
  slow.Send(Get("/slow"));
  RawConn other(port);
  other.Send(Get("/item/7"));
  std::string item = other.ReadResponse();
  EXPECT_EQ(BodyOf(item), "item 7");
  EXPECT_NE(item.find("X-Mw: 1\r\n"), std::string::npos) << item;
  other.Send(Get("/nowhere"));
  std::string missing = other.ReadResponse();
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;
  EXPECT_EQ(BodyOf(missing), "missing /nowhere");
  EXPECT_EQ(missing.find("X-Mw"), std::string::npos) << "not-found passes through no middleware";
  release_promise_.set_value();
  EXPECT_EQ(BodyOf(slow.ReadResponse()), "slow done");
}

TEST_F(RoutedServer, RedirectsAndFailuresOfUnroutedRequests) {
  auto [server, port] = Start();
  {
    RawConn c(port);
    c.Send(Get("/a//b/../item/9?x=1"));
    std::string res = c.ReadResponse();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 301")) << res;
    EXPECT_NE(res.find("Location: /a/item/9?x=1\r\n"), std::string::npos) << res;
    c.Send("POST /item/9 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 405")) << "wrong method";
  }
  {
    RawConn c(port);
    c.Send(Get("/boom"));
    std::string res = c.ReadResponse();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 500")) << res;
    EXPECT_EQ(BodyOf(res), "");
    EXPECT_TRUE(c.PeerClosed());
  }
  release_promise_.set_value();
}

}  // namespace
}  // namespace web

namespace web {
namespace {

// Handlers that block until the test opens the gate.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

bool WaitQueued(const Server& server, size_t n) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (server.Queued() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// 200 requests block in handlers or wait for a worker. Beyond the capacity of their lane the
// server answers 503 at once; unrouted requests are always answered, and other routes too when
// the blocked ones sit in a limited group. Nothing here waits on the gate, so an answer that
// needed a blocked worker would never come (the reads give up after 30 s).
TEST(Server, BlockedHandlersLeaveTheRestAnsweredAndOverloadIsRefused) {
  struct Case {
    const char* name;
    bool limited;  // the blocking route sits in a group with a WorkerLimit
    size_t running;
  };
  constexpr size_t kWorkers = 4, kCapacity = 200;
  for (const Case& c : {Case{"limited group", true, 2}, Case{"default lane", false, kWorkers}}) {
    SCOPED_TRACE(c.name);
    Router router;
    router.Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
    Gate gate;
    Router& partners = router.Group("/partner");
    if (c.limited) partners.LimitWorkers({.running = c.running, .queued = kCapacity - c.running});
    partners.Handle("/pay", [&gate](ResponseWriter& w, Request&) {
      gate.Pass();
      w.Write("paid");
    });
    ServerOptions opts;
    opts.handler = router.AsHandler();
    opts.workers = kWorkers;
    opts.io_threads = 2;
    opts.queue_limit = c.limited ? 16 : kCapacity - kWorkers;
    auto [server, port] = StartServer(std::move(opts));
    // Open on every way out, before the server waits for its handlers.
    std::unique_ptr<Gate, void (*)(Gate*)> open_on_exit(&gate, [](Gate* g) { g->Open(); });

    std::vector<std::unique_ptr<RawConn>> pays;
    for (size_t i = 0; i < kCapacity; ++i) {
      pays.push_back(std::make_unique<RawConn>(port, "127.0.0.1", AF_INET, 30));
      pays.back()->Send(Get("/partner/pay"));
    }
    ASSERT_TRUE(gate.WaitEntered(static_cast<int>(c.running)));
    ASSERT_TRUE(WaitQueued(*server, kCapacity - c.running)) << server->Queued();

    RawConn over(port, "127.0.0.1", AF_INET, 30);
    over.Send(Get("/partner/pay"));
    std::string refused = over.ReadResponse();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
    EXPECT_TRUE(over.PeerClosed());

    RawConn other(port, "127.0.0.1", AF_INET, 30);
    other.Send(Get("/nowhere"));
    std::string missing = other.ReadResponse();
    EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;
    if (c.limited) {
      for (int i = 0; i < 8; ++i) {  // more than the lane's share, one after the other
        other.Send(Get("/fast"));
        EXPECT_EQ(BodyOf(other.ReadResponse()), "fast");
      }
    }

    gate.Open();
    for (auto& p : pays) EXPECT_EQ(BodyOf(p->ReadResponse()), "paid");
    EXPECT_EQ(server->Queued(), 0u);
  }
}

}  // namespace
}  // namespace web

namespace web {
namespace {

// Heads beyond the server's bounds: each is refused with its status, the connection is closed,
// and the server serves the next client. A field of 64 KiB once ended the process.
TEST(Server, HeadsOverTheirBoundsAreRefusedAndServiceGoesOn) {
  ServerOptions opts;
  opts.handler = Echo();
  auto [server, port] = StartServer(std::move(opts));
  struct Case {
    std::string name, head;
    std::string status;
  };
  const std::string bigValue(65534, 'a');
  std::string manyFields;
  for (int i = 0; i < 40; ++i) manyFields += "X-F" + std::to_string(i) + ": " + std::string(2000, 'f') + "\r\n";
  const std::vector<Case> cases = {
      {"value of 65,534 bytes", Get("/", "X-A: " + bigValue + "\r\n"), "HTTP/1.1 431"},
      {"name of 65,534 bytes", Get("/", std::string(65534, 'N') + ": v\r\n"), "HTTP/1.1 431"},
      {"value just over the field bound", Get("/", "Cookie: " + std::string(kFieldLimit + 1, 'c') + "\r\n"),
       "HTTP/1.1 431"},
      {"fields together over the head bound", Get("/", manyFields), "HTTP/1.1 431"},
      {"target just over its bound", Get("/" + std::string(kURILimit, 'u')), "HTTP/1.1 414"},
      {"target of 1 MiB", Get("/?" + std::string(1u << 20, 'q')), "HTTP/1.1 414"},
      {"value at the field bound", Get("/at-bound", "Cookie: " + std::string(kFieldLimit, 'c') + "\r\n"),
       "HTTP/1.1 200"},
      {"target at its bound", Get("/" + std::string(kURILimit - 1, 'u')), "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port);
    std::thread sender([&] { conn.Send(c.head); });
    std::string res = conn.ReadResponse();
    sender.join();
    EXPECT_TRUE(res.starts_with(c.status)) << res.substr(0, 80);
    RawConn next(port);
    next.Send(Get("/next"));
    EXPECT_EQ(BodyOf(next.ReadResponse()), "GET /next 127.0.0.1:" + std::to_string(next.LocalPort()));
  }
}

// More pairs than any route reads, in the query or in a form body, are refused before a handler
// runs; a body that is no form is not counted.
TEST(Server, RequestsWithTooManyParametersAreRefused) {
  std::atomic<int> handled{0};
  ServerOptions opts;
  opts.handler = [&](ResponseWriter& w, Request& r) {
    ++handled;
    w.Write(std::to_string(r.Query().size()) + " " + r.FormValue("a"));
  };
  auto [server, port] = StartServer(std::move(opts));
  auto pairs = [](size_t n) {
    std::string out = "a=1";
    for (size_t i = 1; i < n; ++i) out += "&a=1";
    return out;
  };
  auto post = [](const std::string& type, const std::string& body) {
    return "POST /f HTTP/1.1\r\nHost: x\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string name, request, status;
    bool reachesHandler;
  };
  const std::vector<Case> cases = {
      {"query at the bound", Get("/q?" + pairs(kParamLimit)), "HTTP/1.1 200", true},
      {"query over the bound", Get("/q?" + pairs(kParamLimit + 1)), "HTTP/1.1 400", false},
      {"empty pairs are not pairs", Get("/q?" + pairs(kParamLimit) + std::string(3000, '&')), "HTTP/1.1 200", true},
      {"form at the bound", post("application/x-www-form-urlencoded", pairs(kParamLimit)), "HTTP/1.1 200", true},
      {"form over the bound", post("application/x-www-form-urlencoded; charset=utf-8", pairs(2'000'000)),
       "HTTP/1.1 400", false},
      {"a body that is no form", post("application/json", pairs(2 * kParamLimit)), "HTTP/1.1 200", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled;
    RawConn conn(port);
    std::thread sender([&] { conn.Send(c.request); });
    std::string res = conn.ReadResponse();
    sender.join();
    EXPECT_TRUE(res.starts_with(c.status)) << res.substr(0, 80);
    EXPECT_EQ(handled - before, c.reachesHandler ? 1 : 0);
  }
}

// A body that stops coming is dropped at its deadline, as a slow head is; a connection that is
// merely idle stays.
TEST(Server, UnfinishedBodyIsDroppedAtItsDeadline) {
  std::mutex mu;
  std::vector<std::string> states;
  ServerOptions opts;
  opts.handler = Echo();
  opts.body_timeout = 300ms;
  opts.on_state = [&](const std::string&, ConnState s) {
    std::lock_guard lock(mu);
    states.push_back(ConnStateName(s));
  };
  auto [server, port] = StartServer(std::move(opts));
  RawConn idle(port);
  idle.Send(Get("/first"));
  ASSERT_NE(idle.ReadResponse(), "");
  RawConn stalled(port);
  stalled.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(999999, 'b'));
  EXPECT_TRUE(stalled.PeerClosed());
  idle.Send(Get("/second"));
  EXPECT_EQ(BodyOf(idle.ReadResponse()), "GET /second 127.0.0.1:" + std::to_string(idle.LocalPort()));
  auto closed = [&] {
    std::lock_guard lock(mu);
    return std::count(states.begin(), states.end(), "closed");
  };
  for (auto until = std::chrono::steady_clock::now() + 5s; closed() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed(), 1) << "the stalled connection's end, and only that";
}

// A chunked body is read through lines the parser must see whole: a chunk-size line (its
// extensions unbounded by the syntax) and the last chunk's trailer section. Beyond their bounds
// the request is refused and the connection closed, whether the line ends or never does; one
// such line of 1 GiB once took the server to 2 GB. Trailer fields never pass for head fields.
TEST(Server, ChunkSizeLinesAndTrailersAreBounded) {
  std::atomic<int> handled{0};
  ServerOptions opts;
  opts.handler = [&](ResponseWriter& w, Request& r) {
    ++handled;
    w.Write(r.Body() + "|" + r.Header().Get("X-T"));
  };
  auto [server, port] = StartServer(std::move(opts));
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A line of `n` bytes: the size 3 and one extension.
  auto line = [](size_t n) { return "3;e=" + std::string(n - 4, 'e'); };
  auto trailer = [](size_t n) { return "X-T: " + std::string(n - 7, 't') + "\r\n"; };
  struct Case {
    std::string name, body, answer;
  };
  const std::vector<Case> cases = {
      {"line at its bound", line(kChunkLineLimit) + "\r\nabc\r\n0\r\n\r\n", "200 abc|"},
      {"second line at its bound", "1\r\nz\r\n" + line(kChunkLineLimit) + "\r\nabc\r\n0\r\n\r\n", "200 zabc|"},
      {"line over its bound, ended", line(kChunkLineLimit + 1) + "\r\nabc\r\n0\r\n\r\n", "400"},
      {"line of 256 KiB, never ended", line(256u << 10), "400"},
      {"second line of 256 KiB", "1\r\nz\r\n" + line(256u << 10), "400"},
      {"trailer below its bound, not a head field", "3\r\nabc\r\n0\r\n" + trailer(kTrailerLimit - 64) + "\r\n",
       "200 abc|"},
      {"trailers over their bound, ended",
       "3\r\nabc\r\n0\r\n" + trailer(kTrailerLimit / 2) + trailer(kTrailerLimit / 2) + "\r\n", "400"},
      {"trailer of 256 KiB, never ended", "3\r\nabc\r\n0\r\n" + trailer(256u << 10), "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled;
    RawConn conn(port);
    std::thread sender([&] { conn.Send(head + c.body); });
    std::string res = conn.ReadResponse();
    sender.join();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 " + c.answer.substr(0, 3))) << res.substr(0, 80);
    if (c.answer.size() > 3) {
      EXPECT_TRUE(BodyOf(res) == c.answer.substr(4)) << BodyOf(res).substr(0, 80);
    } else {
      EXPECT_EQ(handled, before);
      EXPECT_TRUE(conn.PeerClosed());
    }
  }
  RawConn next(port);
  next.Send(Get("/next"));
  EXPECT_TRUE(next.ReadResponse().starts_with("HTTP/1.1 200"));
}

// A request whose body's end another reader could place elsewhere is refused and its
// connection closed, so that nothing of its body is ever served as a request of its own: the
// transfer codings must end in chunked, come with no Content-Length and not in HTTP/1.0. A
// coding the server does not decode is refused as not implemented. Once, "chunked, identity"
// and "xchunked" were taken as bodiless and the body answered as a second request.
TEST(Server, TransferCodingsNotEndingInChunkedAreRefused) {
  Served served;
  ServerOptions opts;
  opts.handler = served.Recorder();
  auto [server, port] = StartServer(std::move(opts));
  const std::string smuggled = "GET /SMUGGLED HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string version, fields, body, status;
  };
  const std::vector<Case> cases = {
      {"1.1", "Transfer-Encoding: chunked, identity\r\n", smuggled, "400"},
      {"1.1", "Transfer-Encoding: xchunked\r\n", smuggled, "400"},
      {"1.1", "Transfer-Encoding: identity\r\n", smuggled, "400"},
      {"1.1", "Transfer-Encoding: \r\n", smuggled, "400"},
      {"1.1", "Transfer-Encoding: chunked;ext=1\r\n", chunked + smuggled, "400"},
      {"1.1", "Transfer-Encoding: chunked, chunked\r\n", chunked + smuggled, "400"},
      {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", smuggled, "400"},
      {"1.1", "Transfer-Encoding: xchunked\r\n" + length, smuggled, "400"},
      {"1.1", length + "Transfer-Encoding: xchunked\r\n", smuggled, "400"},
      {"1.1", "Content-Length: 20\r\nTransfer-Encoding: chunked\r\n", chunked + smuggled, "400"},
      {"1.0", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", chunked + smuggled, "400"},
      {"1.1", "Transfer-Encoding: gzip, chunked\r\n", chunked + smuggled, "501"},
      {"1.1", "Transfer-Encoding: gzip\r\ntransfer-encoding: CHUNKED\r\n", chunked + smuggled, "501"},
      {"1.1", "Transfer-Encoding: identity, chunked\r\n", chunked + smuggled, "501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.fields);
    RawConn conn(port);
    conn.Send("POST /first HTTP/" + c.version + "\r\nHost: x\r\n" + c.fields + "\r\n" + c.body);
    std::string res = conn.ReadResponse();
    EXPECT_TRUE(res.starts_with("HTTP/1.1 " + c.status)) << res.substr(0, 80);
    EXPECT_NE(res.find("Connection: close\r\n"), std::string::npos) << res;
    EXPECT_EQ(conn.ReadAll(), "") << "nothing after the refusal";
  }
  EXPECT_EQ(served.Take(), std::vector<std::string>{});
  // Coding names and field names in any case; the chunked body is read and nothing after it
  // is taken for part of it.
  for (const std::string& fields : {"Transfer-Encoding: chunked\r\n", "TRANSFER-ENCODING: Chunked\r\n",
                                    "Transfer-Encoding: CHUNKED \r\n"}) {
    SCOPED_TRACE(fields);
    RawConn conn(port);
    conn.Send("POST /first HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + chunked + Get("/next"));
    EXPECT_EQ(BodyOf(conn.ReadResponse()), "POST /first hello");
    EXPECT_EQ(BodyOf(conn.ReadResponse()), "GET /next ");
  }
}

// RFC 9112: two Host fields are a bad request, answered 400 with a close and nothing after them
// served; the empty lines some clients send before a request line (one after a body, say) are
// skipped, up to kEmptyLinesBeforeRequest of them, also when they come alone.
TEST(Server, EmptyLinesBeforeARequestAreSkippedAndTwoHostsRefused) {
  Served served;
  ServerOptions opts;
  opts.handler = served.Recorder();
  auto [server, port] = StartServer(std::move(opts));
  const std::string lines = [] {
    std::string s;
    for (size_t i = 0; i < kEmptyLinesBeforeRequest; ++i) s += "\r\n";
    return s;
  }();
  struct Case {
    std::string name, sent;
    std::vector<std::string> bodies;  // of the answers served, in order
    bool refused;
  };
  const std::vector<Case> cases = {
      {"one empty line", "\r\n" + Get("/a"), {"GET /a "}, false},
      {"as many as skipped", lines + Get("/a"), {"GET /a "}, false},
      {"one too many", lines + "\r\n" + Get("/a"), {}, true},
      {"after a body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n" + Get("/b"),
       {"POST /a abc", "GET /b "}, false},
      {"between requests, counted anew", Get("/a") + lines + Get("/b") + lines + Get("/c"),
       {"GET /a ", "GET /b ", "GET /c "}, false},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + Get("/SMUGGLED"), {}, true},
      {"two equal hosts", "GET /a HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n" + Get("/SMUGGLED"), {}, true},
      {"a lone line feed", "\n" + Get("/a"), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served.Take();
    RawConn conn(port);
    conn.Send(c.sent);
    bool answered = true;
    for (const auto& body : c.bodies) {
      std::string res = conn.ReadResponse();
      if (res.empty()) {
        ADD_FAILURE() << "no answer where " << body << " was due";
        answered = false;
        break;
      }
      EXPECT_TRUE(res.starts_with("HTTP/1.1 200")) << res.substr(0, 80);
      EXPECT_EQ(BodyOf(res), body);
    }
    if (answered && c.refused) {
      std::string res = conn.ReadResponse();
      EXPECT_TRUE(res.starts_with("HTTP/1.1 400")) << res.substr(0, 80);
      EXPECT_NE(res.find("Connection: close\r\n"), std::string::npos) << res;
      EXPECT_EQ(conn.ReadAll(), "") << "nothing after the refusal";
      EXPECT_EQ(served.Take(), std::vector<std::string>{});
    }
  }
  // Empty lines in packets of their own, the request line later.
  RawConn conn(port);
  conn.Send("\r");
  std::this_thread::sleep_for(50ms);
  conn.Send("\n\r\n");
  std::this_thread::sleep_for(50ms);
  conn.Send(Get("/late"));
  EXPECT_EQ(BodyOf(conn.ReadResponse()), "GET /late ");
}

// A client that asks for an answer and never reads it: once the socket has taken nothing of
// the answer for the write deadline the connection is closed, on a plain and on a TLS
// connection alike; so is one that pipelines many small answers, ends its sending side and reads
// none, however many it asked for. A reader that keeps taking bytes, however slowly, keeps its
// connection and gets all of the answer.
TEST(Server, AnswerNeverReadLosesItsConnectionAtTheWriteDeadline) {
  std::string big(4u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::string> states;  // address -> last state
  const auto options = [&] {
    ServerOptions opts;
    opts.write_timeout = 1s;
    opts.handler = [&](ResponseWriter& w, Request& r) { w.Write(r.Path() == "/small" ? std::string("ok") : big); };
    opts.on_state = [&](const std::string& addr, ConnState s) {
      std::lock_guard lock(mu);
      states[addr] = ConnStateName(s);
      changed.notify_all();
    };
    return opts;
  };
  const auto closedWithin = [&](uint16_t localPort, std::chrono::seconds bound) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, bound, [&] { return states["127.0.0.1:" + std::to_string(localPort)] == "closed"; });
  };
  // A connection with a small receive buffer, so that the answer stalls at once.
  const auto connectNarrow = [](uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  const auto localPort = [](int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
  };

  auto [plain, plainPort] = StartServer(options());
  {
    const int fd = connectNarrow(plainPort);
    const std::string req = Get("/big") + Get("/big");
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    EXPECT_TRUE(closedWithin(localPort(fd), 20s)) << "plain connection kept";
    ::close(fd);
  }
  {
    // Half-closed after its request and never read: it is sent its answer, and held no longer.
    const int fd = connectNarrow(plainPort);
    const std::string req = Get("/big");
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    pollfd arrived{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
    char head[16];
    EXPECT_EQ(::recv(fd, head, sizeof head, MSG_PEEK), static_cast<ssize_t>(sizeof head)) << "no answer";
    EXPECT_TRUE(closedWithin(localPort(fd), 20s)) << "half-closed connection kept";
    ::close(fd);
  }
  std::string pipeline;
  for (int i = 0; i < 400; ++i) pipeline += Get("/small");
  {
    // Each answer after the half-close waits a moment for its fate, all within one deadline.
    const int fd = connectNarrow(plainPort);
    ASSERT_EQ(::send(fd, pipeline.data(), pipeline.size(), MSG_NOSIGNAL), static_cast<ssize_t>(pipeline.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    EXPECT_TRUE(closedWithin(localPort(fd), 20s)) << "half-closed pipeline kept";
    ::close(fd);
  }
  {
    // A deadline that several wake-ups of a slow writer fit in (the kernel wakes it only once a
    // good part of its send buffer is free), below the whole answer's time, so that only the
    // progress made keeps the connection.
    ServerOptions slowOptions = options();
    slowOptions.write_timeout = 5s;
    auto [slowServer, slowPort] = StartServer(std::move(slowOptions));
    RawConn slow(slowPort, "127.0.0.1", AF_INET, 30);
    slow.Send(Get("/big"));
    std::string got;
    char buf[32768];
    // The head comes first: the whole answer is its head and the body.
    const auto whole = [&] {
      const size_t head = got.find("\r\n\r\n");
      return head != std::string::npos && got.size() - head - 4 >= big.size();
    };
    while (!whole()) {
      std::this_thread::sleep_for(50ms);
      const ssize_t n = ::recv(slow.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got.ends_with(big)) << got.size() << " bytes of " << big.size();
  }

  ServerOptions tlsOptions = options();
  auto tls = FixtureTls();
  ASSERT_TRUE(tls);
  tlsOptions.tls = *tls;
  auto [secure, securePort] = StartServer(std::move(tlsOptions));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const int fd = connectNarrow(securePort);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string req = Get("/big");
  ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
  EXPECT_TRUE(closedWithin(localPort(fd), 20s)) << "TLS connection kept";
  SSL_free(ssl);
  ::close(fd);
  {
    const int piped = connectNarrow(securePort);
    SSL* pipedTls = SSL_new(ctx);
    SSL_set_fd(pipedTls, piped);
    ASSERT_EQ(SSL_connect(pipedTls), 1);
    ASSERT_EQ(SSL_write(pipedTls, pipeline.data(), static_cast<int>(pipeline.size())),
              static_cast<int>(pipeline.size()));
    ASSERT_EQ(::shutdown(piped, SHUT_WR), 0);
    EXPECT_TRUE(closedWithin(localPort(piped), 20s)) << "half-closed TLS pipeline kept";
    SSL_free(pipedTls);
    ::close(piped);
  }
  SSL_CTX_free(ctx);
}

// Connection states by address, as the server reports them.
class States {
 public:
  ConnStateHook Hook() {
    return [this](const std::string& addr, ConnState s) {
      std::lock_guard lock(mu_);
      states_[addr] = ConnStateName(s);
      changed_.notify_all();
    };
  }
  bool ClosedWithin(uint16_t localPort, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return states_[Addr(localPort)] == "closed"; });
  }
  bool Closed(uint16_t localPort) {
    std::lock_guard lock(mu_);
    return states_[Addr(localPort)] == "closed";
  }
  // The server lists a connection idle only once its answer is written, after the client may
  // already have read it.
  bool IdleWithin(uint16_t localPort, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return states_[Addr(localPort)] == "idle"; });
  }

 private:
  static std::string Addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> states_;
};

// A client of a plain or TLS listener that reads only when told to. A narrow one has a small
// receive buffer, so that an answer it does not read stays with the server.
class Reader {
 public:
  Reader(uint16_t port, SSL_CTX* tls, bool narrow) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (narrow) {
      int small = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
    }
  }
  ~Reader() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  void Send(const std::string& data) {
    if (ssl_) {
      SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    } else {
      ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
  }
  // Reads at most `n` bytes; 0 when the server closed or nothing came within 5 s.
  size_t Read(size_t n) {
    std::string buf(n, '\0');
    const ssize_t got = ssl_ ? SSL_read(ssl_, buf.data(), static_cast<int>(n)) : ::recv(fd_, buf.data(), n, 0);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
  // True when the server closed the connection within 5 s, whatever it sent before.
  bool Closed() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  // Whether the answer has begun to arrive within 5 s (its head is written with its first bytes).
  bool AnswerArrives() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  }
  uint16_t LocalPort() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Pay requests whose handler waits for the test before it answers, each naming its payment.
class HeldPays {
 public:
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      const std::string id = r.Path().substr(std::string("/pay/").size());
      NoteRequestPayment("Held", id);
      std::unique_lock lock(mu_);
      entered_.insert(id);
      changed_.notify_all();
      changed_.wait_for(lock, 30s, [&] { return released_.contains(id); });
      lock.unlock();
      w.Write("paid " + id);
    };
  }
  bool WaitEntered(const std::string& id) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_.contains(id); });
  }
  void Release(const std::string& id) {
    std::lock_guard lock(mu_);
    released_.insert(id);
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> entered_, released_;
};

// The "Request not answered" lines written since `from` that name transaction `id`.
int NotAnsweredLines(size_t from, const std::string& id) {
  const std::string log = testsupport::ReadLog().substr(from);
  int n = 0;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    if (line.find("Request not answered") != std::string_view::npos &&
        line.find("transaction id: \\\"" + id + "\\\"") != std::string_view::npos)
      ++n;
  }
  return n;
}

// A client that leaves while its request is in the handler is named once, with the payment the
// handler named, whether it closes normally (the answer would be taken by the kernel all the
// same) or resets; on a plain and a TLS listener. One that closes with its request cannot be told
// from a half-close then: its request runs, and it is named as it refuses the answer. One that
// stays, with a next request sent while the first runs (bytes that are no close), or that reads
// its answer and closes, is not; nor is one that only ends its sending side (under TLS too, with
// or without its close_notify), which is answered and then closed.
TEST(Server, AClientThatLeftBeforeItsAnswerIsNamedOnceWithItsPayment) {
  enum class Client {
    Closes,
    ClosesWithItsRequest,
    Resets,
    PipelinesAndStays,
    ReadsThenCloses,
    HalfClosesWithItsRequest,
    HalfCloses,
    EndsTlsThenHalfCloses,
  };
  struct Row {
    const char* name;
    Client client;
    bool named;
  };
  const std::vector<Row> rows = {
      {"closes normally", Client::Closes, true},
      {"closes right after sending", Client::ClosesWithItsRequest, true},
      {"resets", Client::Resets, true},
      {"sends its next request and stays", Client::PipelinesAndStays, false},
      {"reads its answer, then closes", Client::ReadsThenCloses, false},
      {"half-closes right after sending", Client::HalfClosesWithItsRequest, false},
      {"half-closes while its request runs", Client::HalfCloses, false},
      {"sends its close_notify, then half-closes", Client::EndsTlsThenHalfCloses, false},
  };
  auto tls = FixtureTls();
  ASSERT_TRUE(tls);
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  for (bool secure : {false, true}) {
    HeldPays pays;
    States states;
    ServerOptions opts;
    opts.handler = pays.handler();
    opts.on_state = states.Hook();
    if (secure) opts.tls = *tls;
    auto [server, port] = StartServer(std::move(opts));
    for (const Row& row : rows) {
      // Under TLS the session tickets a client never read make its close a reset.
      if (row.client == (secure ? Client::ClosesWithItsRequest : Client::EndsTlsThenHalfCloses)) continue;
      const std::string id = std::string(secure ? "tls-" : "plain-") + std::to_string(&row - rows.data());
      SCOPED_TRACE(std::string(secure ? "TLS, " : "plain, ") + row.name);
      const size_t logged = testsupport::ReadLog().size();
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      sockaddr_in local{};
      socklen_t len = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      SSL* ssl = nullptr;
      if (secure) {
        ssl = SSL_new(client);
        SSL_set_fd(ssl, fd);
        ASSERT_EQ(SSL_connect(ssl), 1);
      }
      auto send = [&](const std::string& data) {
        if (ssl) return SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
        return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
      };
      // Reads until `want` has come; false when the connection ended first.
      std::string got;
      auto receive = [&](const std::string& want) {
        char buf[4096];
        while (got.find(want) == std::string::npos) {
          const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
          if (n <= 0) return false;
          got.append(buf, static_cast<size_t>(n));
        }
        return true;
      };
      ASSERT_TRUE(send(Get("/pay/" + id)));
      if (row.client == Client::ClosesWithItsRequest) ::close(fd);
      if (row.client == Client::HalfClosesWithItsRequest) ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
      ASSERT_TRUE(pays.WaitEntered(id));
      switch (row.client) {
        case Client::Closes:
          ::close(fd);
          break;
        case Client::HalfCloses:
          ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
          break;
        case Client::EndsTlsThenHalfCloses:
          ASSERT_EQ(SSL_shutdown(ssl), 0);
          ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
          break;
        case Client::Resets: {
          linger abort{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          ::close(fd);
          break;
        }
        case Client::PipelinesAndStays:
          ASSERT_TRUE(send(Get("/pay/" + id + "-next")));
          break;
        case Client::ClosesWithItsRequest:
        case Client::HalfClosesWithItsRequest:
        case Client::ReadsThenCloses:
          break;
      }
      pays.Release(id);
      if (row.named) {
        EXPECT_TRUE(support::WaitUntil([&] { return NotAnsweredLines(logged, id) > 0; }, 10s));
        EXPECT_TRUE(states.ClosedWithin(ntohs(local.sin_port), 10s));
        // Said once, in the line's own words.
        EXPECT_EQ(NotAnsweredLines(logged, id), 1);
        EXPECT_NE(testsupport::ReadLog().substr(logged).find(
                      "Request not answered (its client left before the answer), method: GET, url: \\\"/pay/" + id),
                  std::string::npos);
        if (ssl) SSL_free(ssl);
        continue;
      }
      EXPECT_TRUE(receive("paid " + id));
      if (row.client == Client::PipelinesAndStays) {
        ASSERT_TRUE(pays.WaitEntered(id + "-next"));
        pays.Release(id + "-next");
        EXPECT_TRUE(receive("paid " + id + "-next"));
      }
      // No more requests can come on a half-closed connection: it ends after its answer.
      if (row.client == Client::HalfClosesWithItsRequest || row.client == Client::HalfCloses ||
          row.client == Client::EndsTlsThenHalfCloses)
        EXPECT_TRUE(states.ClosedWithin(ntohs(local.sin_port), 10s));
      if (ssl) SSL_free(ssl);
      ::close(fd);
      EXPECT_TRUE(states.ClosedWithin(ntohs(local.sin_port), 10s));
      EXPECT_EQ(NotAnsweredLines(logged, id), 0);
      EXPECT_EQ(NotAnsweredLines(logged, id + "-next"), 0);
    }
  }
  SSL_CTX_free(client);
}

// Answers `bytes` bytes for the owner the request names, as a gate that knows its customer
// would; an owner refused by the server is answered 503 before anything is made.
struct OwnedAnswers {
  std::atomic<int> made{0};
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (!w.SetOwner(r.Header().Get("Owner"))) {
        w.WriteHeader(503);
        return;
      }
      ++made;
      w.Write(std::string(std::stoul(r.QueryValue("bytes")), 'x'));
    };
  }
  static std::string Ask(size_t bytes, const std::string& owner) {
    return Get("/?bytes=" + std::to_string(bytes), owner.empty() ? "" : "Owner: " + owner + "\r\n");
  }
};

// One owner's answers that its readers do not take: at its bound it is refused before its handler
// runs, another owner is served all the while, and once a reader leaves it is served again.
TEST(Server, OwnerHoldingItsBoundOfUnsentAnswersIsRefused) {
  // Answers larger than the kernel's send buffer (a few MB), so that they stay with the server.
  constexpr size_t kBound = 16u << 20;
  struct Case {
    size_t bytes;  // of each answer; two are held
    std::string third;
  };
  for (const Case& c : {Case{kBound / 2 - 1, "HTTP/1.1 200 OK"}, Case{kBound / 2, "HTTP/1.1 503 Service Unavailable"}}) {
    SCOPED_TRACE(c.bytes);
    OwnedAnswers answers;
    ServerOptions opts;
    opts.unsent_per_owner = kBound;
    opts.handler = answers.handler();
    auto [server, port] = StartServer(std::move(opts));
    auto first = std::make_unique<Reader>(port, nullptr, true);
    Reader second(port, nullptr, true);
    for (Reader* r : {first.get(), &second}) {
      r->Send(OwnedAnswers::Ask(c.bytes, "a"));
      ASSERT_TRUE(r->AnswerArrives());
    }
    RawConn third(port);
    third.Send(OwnedAnswers::Ask(c.bytes, "a"));
    EXPECT_EQ(StatusLine(third.ReadResponse()), c.third);
    RawConn other(port);
    other.Send(OwnedAnswers::Ask(c.bytes, "b"));
    EXPECT_EQ(StatusLine(other.ReadResponse()), "HTTP/1.1 200 OK");
    EXPECT_EQ(answers.made, c.third == "HTTP/1.1 200 OK" ? 4 : 3) << "answers made";

    first.reset();
    EXPECT_TRUE(support::WaitUntil(
        [&] {
          RawConn again(port);
          again.Send(OwnedAnswers::Ask(1, "a"));
          return StatusLine(again.ReadResponse()) == "HTTP/1.1 200 OK";
        },
        10s))
        << "the owner is still refused after its reader left";
  }
}

// Unsent answers of the process in all. A customer reads its answer slowly; then other owners hold
// the rest of the bound, one of them (with a hotspot login of its own) the most. At the bound
// nothing is closed; one byte past it the owner holding the most loses its answers, and the line
// names it; the slow reader and the other owner keep theirs, and the slow reader gets all of it.
TEST(Server, OwnerHoldingTheMostMakesRoomPastTheProcessBound) {
  constexpr size_t kAnswer = 4u << 20;  // far larger than the kernel's send buffer
  States states;
  OwnedAnswers answers;
  ServerOptions opts;
  opts.unsent_total = 4 * kAnswer;
  opts.handler = answers.handler();
  opts.on_state = states.Hook();
  auto [server, port] = StartServer(std::move(opts));
  const size_t logged = testsupport::ReadLog().size();
  Reader slow(port, nullptr, true);
  slow.Send(OwnedAnswers::Ask(kAnswer, "71"));
  size_t got = 0;
  for (int i = 0; i < 4; ++i) {
    got += slow.Read(4096);
    std::this_thread::sleep_for(50ms);
  }
  std::vector<std::unique_ptr<Reader>> held;
  for (const std::string owner : {"72", "72/1", "73"}) {
    held.push_back(std::make_unique<Reader>(port, nullptr, true));
    held.back()->Send(OwnedAnswers::Ask(kAnswer, owner));
    ASSERT_TRUE(held.back()->AnswerArrives());
  }
  RawConn atTheBound(port);
  atTheBound.Send(OwnedAnswers::Ask(0, ""));
  EXPECT_EQ(StatusLine(atTheBound.ReadResponse()), "HTTP/1.1 200 OK");
  std::this_thread::sleep_for(300ms);  // a close would have been on its way
  EXPECT_FALSE(states.Closed(held[0]->LocalPort())) << "closed at the bound";

  RawConn past(port);
  past.Send(OwnedAnswers::Ask(1, "74"));
  EXPECT_EQ(BodyOf(past.ReadResponse()), "x");
  EXPECT_TRUE(states.ClosedWithin(held[0]->LocalPort(), 10s)) << "the owner holding the most kept its answer";
  EXPECT_TRUE(states.ClosedWithin(held[1]->LocalPort(), 10s)) << "its hotspot login kept its answer";
  EXPECT_FALSE(states.Closed(slow.LocalPort())) << "the slow reader's answer was cut";
  EXPECT_FALSE(states.Closed(held[2]->LocalPort()));
  const std::string log = testsupport::ReadLog().substr(logged);
  const std::string line = "the owner holding the most loses its answers, owner: 72, " + std::to_string(2 * kAnswer);
  EXPECT_NE(log.find(line + " bytes"), std::string::npos) << log;

  for (size_t n; (n = slow.Read(1u << 16)) > 0;) got += n;
  EXPECT_GE(got, kAnswer + std::string("HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n").size())
      << "the slow reader's answer ended early";
}

// The kernel holds little of an answer past the ledger's count (its send buffer is bounded), so
// that the count is the memory even where the kernel would take a whole answer (loopback): one
// owner's answers to clients that never read reach its bound and its next request is refused.
TEST(Server, UnreadAnswersCountAgainstTheOwnerEvenWhereTheKernelWouldTakeThem) {
  constexpr size_t kAnswer = 2u << 20, kBound = 4 * kAnswer;
  OwnedAnswers answers;
  ServerOptions opts;
  opts.unsent_per_owner = kBound;
  opts.handler = answers.handler();
  auto [server, port] = StartServer(std::move(opts));
  std::vector<std::unique_ptr<Reader>> never;
  for (int i = 0; i < 4; ++i) {
    never.push_back(std::make_unique<Reader>(port, nullptr, false));
    never.back()->Send(OwnedAnswers::Ask(kAnswer, "71"));
    ASSERT_TRUE(never.back()->AnswerArrives());
  }
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        RawConn next(port);
        next.Send(OwnedAnswers::Ask(1, "71"));
        return StatusLine(next.ReadResponse()) == "HTTP/1.1 503 Service Unavailable";
      },
      5s))
      << "four unread answers of 2 MiB went to the kernel uncounted";
  RawConn other(port);
  other.Send(OwnedAnswers::Ask(1, "72"));
  EXPECT_EQ(StatusLine(other.ReadResponse()), "HTTP/1.1 200 OK");
}

// A reader that takes 16 KiB every 100 ms of an answer far larger than the kernel's buffers:
// the kernel wakes the writer only once much of its send buffer is free, which takes this reader
// longer than the write deadline; the reader keeps its connection all the same, on a plain and a
// TLS listener, while one that reads nothing is cut at the deadline.
TEST(Server, SteadySlowReaderKeepsItsConnectionWhileANeverReaderIsCut) {
  const std::string big(24u << 20, 'x');
  auto tls = FixtureTls();
  ASSERT_TRUE(tls);
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "TLS" : "plain");
    States states;
    ServerOptions opts;
    opts.write_timeout = 2s;
    opts.handler = [&](ResponseWriter& w, Request&) { w.Write(big); };
    opts.on_state = states.Hook();
    if (secure) opts.tls = *tls;
    auto [server, port] = StartServer(std::move(opts));
    Reader never(port, secure ? client : nullptr, true), steady(port, secure ? client : nullptr, false);
    never.Send(Get("/big"));
    steady.Send(Get("/big"));
    size_t got = 0;
    bool open = true;
    for (auto until = std::chrono::steady_clock::now() + 7s; open && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      const size_t n = steady.Read(16384);
      open = n > 0;
      got += n;
    }
    EXPECT_TRUE(open) << "the steady reader was cut after " << got << " bytes";
    EXPECT_FALSE(states.Closed(steady.LocalPort()));
    EXPECT_TRUE(states.ClosedWithin(never.LocalPort(), 10s)) << "the never-reader kept its connection";
  }
  SSL_CTX_free(client);
}

// At the bound on connections the longest idle one makes room for a newcomer, who is served;
// with none idle a newcomer is refused at once.
TEST(Server, OldestIdleConnectionMakesRoomAtTheBound) {
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool released = false;
  States states;
  ServerOptions opts;
  opts.max_connections = 4;
  opts.on_state = states.Hook();
  opts.handler = [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/hold") {
      std::unique_lock lock(mu);
      ++holding;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return released; });
    }
    w.Write("ok");
  };
  auto [server, port] = StartServer(std::move(opts));
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConn>(port));
    idle.back()->Send(Get("/"));
    ASSERT_EQ(BodyOf(idle.back()->ReadResponse()), "ok");
  }
  for (auto& c : idle) ASSERT_TRUE(states.IdleWithin(c->LocalPort(), 10s));
  RawConn newcomer(port);
  newcomer.Send(Get("/"));
  EXPECT_EQ(BodyOf(newcomer.ReadResponse()), "ok");
  EXPECT_TRUE(idle[0]->PeerClosed()) << "the oldest idle connection";
  idle[3]->Send(Get("/"));
  EXPECT_EQ(BodyOf(idle[3]->ReadResponse()), "ok") << "a younger one serves on";

  // Every connection busy: nothing to close for a newcomer.
  idle.erase(idle.begin());
  for (auto& c : idle) c->Send(Get("/hold"));
  newcomer.Send(Get("/hold"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding == 4; }));
  }
  RawConn refused(port);
  std::string res = refused.ReadResponse();
  EXPECT_TRUE(res.starts_with("HTTP/1.1 503")) << res;
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& c : idle) EXPECT_EQ(BodyOf(c->ReadResponse()), "ok");
}

// The bound counts the connections of every server of the process, and so does the room made at
// it: connections that have sent nothing to one listener (plain, or TLS after the handshake)
// give way to a newcomer on another, the longest idle first.
TEST(Server, IdleConnectionsOfAnyListenerMakeRoomForANewcomer) {
  struct Row {
    const char* name;
    bool silentTls;
  };
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  for (const Row& row : {Row{"plain", false}, Row{"TLS after its handshake", true}}) {
    SCOPED_TRACE(row.name);
    std::atomic<int> opened{0};
    ServerOptions silentOptions;
    silentOptions.handler = Echo();
    silentOptions.max_connections = 4;
    silentOptions.on_state = [&](const std::string&, ConnState s) {
      if (s == ConnState::New) ++opened;
    };
    if (row.silentTls) {
      auto tls = FixtureTls();
      ASSERT_TRUE(tls);
      silentOptions.tls = *tls;
    }
    auto [silentServer, silentPort] = StartServer(std::move(silentOptions));
    ServerOptions otherOptions;
    otherOptions.handler = Echo();
    otherOptions.max_connections = 4;
    auto [otherServer, otherPort] = StartServer(std::move(otherOptions));

    std::vector<std::unique_ptr<Reader>> silent;
    for (int i = 0; i < 4; ++i)
      silent.push_back(std::make_unique<Reader>(silentPort, row.silentTls ? client : nullptr, false));
    ASSERT_TRUE(support::WaitUntil([&] { return opened == 4; }, 10s));
    RawConn newcomer(otherPort);
    newcomer.Send(Get("/"));
    EXPECT_EQ(StatusLine(newcomer.ReadResponse()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(silent[0]->Closed()) << "the longest idle connection makes the room";
  }
  SSL_CTX_free(client);
}

// At the bound, the source network holding the most idle connections gives way first (its
// longest idle first): a source holding one keeps it, although it has waited the longest.
TEST(Server, IdleConnectionsOfTheSourceHoldingTheMostGiveWayFirst) {
  ServerOptions opts;
  opts.handler = Echo();
  opts.max_connections = 4;
  auto [server, port] = StartServer(std::move(opts));
  auto served = [&](const char* from) {
    auto c = std::make_unique<RawConn>(port, "127.0.0.1", AF_INET, 5, from);
    c->Send(Get("/"));
    EXPECT_EQ(StatusLine(c->ReadResponse()), "HTTP/1.1 200 OK") << from;
    return c;
  };
  auto lone = served("127.0.2.1");
  std::vector<std::unique_ptr<RawConn>> many;
  for (const char* from : {"127.0.3.1", "127.0.3.2", "127.0.3.3"}) many.push_back(served(from));

  RawConn newcomer(port, "127.0.0.1", AF_INET, 5, "127.0.4.1");
  newcomer.Send(Get("/"));
  EXPECT_EQ(StatusLine(newcomer.ReadResponse()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(many[0]->PeerClosed()) << "the longest idle of the source holding three";
  lone->Send(Get("/again"));
  EXPECT_EQ(BodyOf(lone->ReadResponse()), "GET /again 127.0.2.1:" + std::to_string(lone->LocalPort()));
}

// A connection that sends nothing is closed at its first-request deadline, plain or TLS (counted
// from the end of its handshake); one that has been served and waits for its next request is not.
TEST(Server, ConnectionThatSendsNothingIsClosedAtItsFirstRequestDeadline) {
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ServerOptions opts;
    opts.handler = Echo();
    opts.first_request_timeout = 300ms;
    if (tls) {
      auto ctx = FixtureTls();
      ASSERT_TRUE(ctx);
      opts.tls = *ctx;
    }
    auto [server, port] = StartServer(std::move(opts));
    Reader served(port, tls ? client : nullptr, false);
    served.Send(Get("/first"));
    ASSERT_TRUE(served.AnswerArrives());
    ASSERT_GT(served.Read(4096), 0u);
    Reader silent(port, tls ? client : nullptr, false);
    EXPECT_TRUE(silent.Closed()) << "kept past its first-request deadline";
    // The served one had waited as long by now, and serves on.
    served.Send(Get("/second"));
    EXPECT_TRUE(served.AnswerArrives());
    EXPECT_GT(served.Read(4096), 0u);
  }
  SSL_CTX_free(client);
}

// Run in a child: serves, then fills the descriptor table leaving one for a client, and exits
// 0 when that client gets an answer.
int AnswersWithTheTableFull() {
  ServerOptions opts;
  opts.handler = Echo();
  opts.io_threads = 1;
  opts.workers = 1;
  Started started = StartServer(std::move(opts));
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 256;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  if (filler.empty()) return 3;
  ::close(filler.back());
  filler.pop_back();
  RawConn c(started.port);
  c.Send(Get("/"));
  return c.ReadResponse().starts_with("HTTP/1.1 503") ? 0 : 1;
}

// With the descriptor table full the listener still takes the waiting client and answers it,
// instead of retrying the failed accept with the client left hanging.
TEST(ServerDeathTest, OutOfDescriptorsTheWaitingClientIsAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(AnswersWithTheTableFull()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace web

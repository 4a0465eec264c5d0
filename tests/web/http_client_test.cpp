#include "web/http_client.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "common/deadline.h"
#include "support/dropping_upstream.h"
#include "support/ports.h"
#include "support/silent_lookup.h"
#include "support/standin.h"

namespace web {
namespace {

using namespace std::chrono_literals;
using support::Reply;
using support::StandIn;

std::multiset<std::string> Names(const Headers& h) {
  std::multiset<std::string> out;
  for (const auto& [name, value] : h.All()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    out.insert(lower);
  }
  return out;
}

TEST(HttpClient, SendsExactlyTheGivenHeaders) {
  StandIn upstream;
  HttpClient client;
  struct Case {
    const char* method;
    Headers headers;
    std::string body;
    std::multiset<std::string> want;
  } cases[] = {
      {"GET", {}, "", {"host"}},
      {"POST", {}, "a=1", {"host", "content-length"}},
      {"PUT", {}, "", {"host", "content-length"}},
      {"DELETE", {}, "", {"host"}},
      // Large enough that curl would normally ask "Expect: 100-continue".
      {"POST", {}, std::string(2u << 20, 'x'), {"host", "content-length"}},
  };
  cases[0].headers.Add("X-Api-Key", "k");
  cases[0].want.insert("x-api-key");
  cases[1].headers.Add("Content-Type", "application/json");
  cases[1].want.insert("content-type");
  cases[1].headers.Add("Accept", "application/xml");
  cases[1].want.insert("accept");
  for (const auto& c : cases) {
    upstream.ClearRequests();
    auto res = client.Do(c.method, upstream.url() + "/path?q=1", c.headers, c.body);
    ASSERT_TRUE(res) << res.error().text;
    auto got = upstream.last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(Names(got.headers), c.want) << c.method << " " << c.body.size();
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.path, "/path");
    EXPECT_EQ(got.query, "q=1");
  }
  auto got = upstream.requests();
  EXPECT_EQ(got[0].headers.Get("X-Api-Key"), "");  // cleared before the last case
}

TEST(HttpClient, HeaderValuesArriveUntouched) {
  StandIn upstream;
  HttpClient client;
  Headers h;
  h.Add("Content-Type", "text/xml; charset=windows-1251");
  h.Add("SOAPAction", "\"urn:check\"");
  ASSERT_TRUE(client.Post(upstream.url(), h, "<x/>"));
  auto got = upstream.last();
  EXPECT_EQ(got.headers.Get("content-type"), "text/xml; charset=windows-1251");
  EXPECT_EQ(got.headers.Get("SOAPAction"), "\"urn:check\"");
  EXPECT_EQ(got.body, "<x/>");
}

TEST(HttpClient, ReturnsStatusHeadersAndBodyOfAnyAnswer) {
  StandIn upstream;
  Reply created = Reply::Json("{\"id\":7}", 201);
  created.headers.Add("X-Request-Id", "r1");
  upstream.Enqueue(created);
  upstream.AnswerHtml500();
  HttpClient client;

  auto first = client.Get(upstream.url() + "/orders");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->body, "{\"id\":7}");
  EXPECT_EQ(first->headers.Get("content-type"), "application/json");
  EXPECT_EQ(first->headers.Get("X-Request-Id"), "r1");

  auto second = client.Get(upstream.url() + "/orders");
  ASSERT_TRUE(second) << "a 500 is an answer, not a transport error";
  EXPECT_EQ(second->status, 500);
  EXPECT_NE(second->body.find("<html>"), std::string::npos);
}

TEST(HttpClient, TimesOutOnAnUpstreamThatNeverAnswers) {
  StandIn upstream;
  upstream.NeverAnswer();
  HttpClientOptions opts;
  opts.total_timeout = 300ms;
  HttpClient client(opts);
  auto t0 = std::chrono::steady_clock::now();
  auto res = client.Get(upstream.url() + "/check?login=u&password=s3cret");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().timeout);
  EXPECT_EQ(res.error().text.find("s3cret"), std::string::npos) << res.error().text;
  EXPECT_NE(res.error().text.find("/check"), std::string::npos) << res.error().text;
}

TEST(HttpClient, RefusedConnectionIsATransportError) {
  std::string url;
  {
    StandIn gone;
    url = gone.url();
  }
  HttpClient client;
  auto res = client.Get(url + "/x?token=abc123");
  ASSERT_FALSE(res);
  EXPECT_FALSE(res.error().timeout);
  EXPECT_EQ(res.error().text.find("abc123"), std::string::npos) << res.error().text;
}

TEST(HttpClient, ReusesConnectionsAcrossThreads) {
  StandIn upstream;
  HttpClient client;
  ASSERT_TRUE(client.Get(upstream.url() + "/1"));
  ASSERT_TRUE(client.Get(upstream.url() + "/2"));
  auto seq = upstream.requests();
  EXPECT_EQ(seq[0].remote_addr, seq[1].remote_addr) << "second call opened a new connection";

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (auto r = client.Get(upstream.url() + "/p"); r && r->status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 80);
}

// The upstream reads the POST and closes without answering. On a reused connection libcurl
// would send it again by itself; a fresh-connection call must reach the upstream exactly once.
TEST(HttpClient, FreshConnectionCallIsNeverSentTwice) {
  struct Case {
    bool fresh;
    size_t arrivals;
  };
  for (const Case& c : {Case{false, 2}, Case{true, 1}}) {
    SCOPED_TRACE(c.fresh ? "fresh connection" : "reused connection");
    support::DroppingUpstream upstream;
    HttpClient client;
    ASSERT_TRUE(client.Get(upstream.url() + "/warm"));  // leaves a live connection in the cache
    auto res = client.Do("POST", upstream.url() + "/book", {}, "{\"amount\":1}", CallOptions{.fresh_connection = c.fresh});
    ASSERT_FALSE(res) << "a dropped call has no answer";
    EXPECT_FALSE(res.error().timeout);
    EXPECT_EQ(upstream.dropped(), std::vector<std::string>(c.arrivals, "POST /book HTTP/1.1"));
  }
}

// A loopback port whose accept queue is full: the kernel drops every further SYN, so a connect
// to it never completes.
class FullBacklog {
 public:
  FullBacklog() {
    listen_fd_ = support::BindLoopback(port_);
    if (listen_fd_ < 0 || ::listen(listen_fd_, 0) != 0) return;
    filler_fd_ = support::ConnectLoopback(port_, 1);
    if (filler_fd_ < 0) return;
    // Full once the filler sits in the queue.
    pollfd p{listen_fd_, POLLIN, 0};
    ready_ = ::poll(&p, 1, 10000) == 1;
  }
  ~FullBacklog() {
    ::close(filler_fd_);
    ::close(listen_fd_);
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_fd_ = -1, filler_fd_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// What the caller learns of a failed call: whether the request can have reached the server.
// Only a call that never made its connection (or could not be made at all) certainly did not.
TEST(HttpClient, FailureTellsWhetherTheRequestCanHaveArrived) {
  using Kind = HttpClient::Error::Kind;
  StandIn silent, plain;
  silent.NeverAnswer();
  support::DroppingUpstream dropping;
  FullBacklog full;
  ASSERT_TRUE(full.ready());
  std::string refused;
  {
    StandIn gone;
    refused = gone.url();
  }
  // The time-out flag where it does not depend on how fast a loaded machine answers.
  enum class TimedOut { No, Yes, Either };
  struct Case {
    const char* name;
    std::string url;
    Kind kind;
    TimedOut timeout;
  } cases[] = {
      {"connection refused", refused + "/pay", Kind::NotSent, TimedOut::No},
      // Without a name server it may also run out of time while resolving.
      {"name does not resolve", "http://no-such-host.invalid/pay", Kind::NotSent, TimedOut::Either},
      {"port is not a number", "http://127.0.0.1:core/pay", Kind::NotSent, TimedOut::No},
      {"no host", "http://:/pay", Kind::NotSent, TimedOut::No},
      // The plain server's answer to the hello ends the handshake, unless the connect bound does.
      {"TLS handshake with a plain server", "https" + plain.url().substr(4) + "/pay", Kind::NotSent, TimedOut::Either},
      {"connect time-out", full.url() + "/pay", Kind::NotSent, TimedOut::Yes},
      {"no answer after sending", silent.url() + "/pay", Kind::MaybeSent, TimedOut::Yes},
      {"connection dropped after sending", dropping.url() + "/pay", Kind::MaybeSent, TimedOut::Either},
  };
  HttpClientOptions opts;
  opts.connect_timeout = 300ms;
  opts.total_timeout = 3s;
  HttpClient client(opts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Do("POST", c.url, {}, "{\"amount\":1}", CallOptions{.fresh_connection = true});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, c.kind) << res.error().text;
    if (c.timeout != TimedOut::Either) {
      EXPECT_EQ(res.error().timeout, c.timeout == TimedOut::Yes) << res.error().text;
    }
    // The hook of the moment before writing comes exactly when the connection was made.
    int ran = 0;
    auto hooked = client.Do("POST", c.url, {}, "{\"amount\":1}",
                            CallOptions{.fresh_connection = true, .before_sending = [&](std::string&) {
                                          ++ran;
                                          return true;
                                        }});
    ASSERT_FALSE(hooked);
    EXPECT_EQ(hooked.error().kind, c.kind) << hooked.error().text;
    EXPECT_EQ(ran, c.kind == Kind::MaybeSent ? 1 : 0);
  }
}

// The hook sees the body as it will leave and may rewrite it; refused, not a byte of the request
// is written and the call says it was never sent.
TEST(HttpClient, TheHookBeforeSendingRewritesOrRefusesTheCall) {
  StandIn server;
  server.SetDefault(Reply::Json("{}"));
  HttpClient client;
  std::string seen;
  auto res = client.Do("POST", server.url() + "/pay", {}, R"({"date":1000000000,"a":1})",
                       CallOptions{.fresh_connection = true, .before_sending = [&](std::string& body) {
                                     seen = body;
                                     body.replace(8, 10, "1765846000");
                                     return true;
                                   }});
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(seen, R"({"date":1000000000,"a":1})");
  ASSERT_EQ(server.count(), 1u);
  EXPECT_EQ(server.last().body, R"({"date":1765846000,"a":1})");

  auto refused = client.Do("POST", server.url() + "/pay", {}, R"({"a":1})",
                           CallOptions{.fresh_connection = true, .before_sending = [](std::string&) { return false; }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpClient::Error::Kind::NotSent) << refused.error().text;
  // A request written after all would have reached the server by the time a second call has.
  ASSERT_TRUE(client.Do("GET", server.url() + "/after"));
  EXPECT_EQ(server.count(), 2u);
  EXPECT_EQ(server.last().path, "/after");
}

// Within a request the calling thread's deadline bounds every call: none starts after it, and a
// call that changes nothing is cut at it. A call on a fresh connection (one that moves money)
// keeps its own time-outs once started: cut after sending, its outcome would be unknown.
TEST(HttpClient, TheRequestDeadlineBoundsEveryCallButAStartedMoneyCall) {
  using Kind = HttpClient::Error::Kind;
  struct Case {
    const char* name;
    bool money;
    std::chrono::milliseconds left;  // of the deadline when the call is made
    std::chrono::milliseconds answerAfter;
    bool answered;
    int arrivals;  // -1: as fast as the machine connects
  } cases[] = {
      {"read after the deadline", false, -1ms, 0ms, false, 0},
      {"money call after the deadline", true, -1ms, 0ms, false, 0},
      {"read outlasting the deadline", false, 500ms, 6s, false, -1},
      {"money call outlasting the deadline", true, 500ms, 1500ms, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn upstream;
    Reply slow = Reply::Json("{}");
    slow.delay = c.answerAfter;
    upstream.SetDefault(slow);
    HttpClient client;
    std::expected<HttpClient::Response, HttpClient::Error> res;
    const auto sent = std::chrono::steady_clock::now();
    {
      common::DeadlineScope deadline(sent + c.left);
      res = c.money ? client.Do("POST", upstream.url() + "/book", {}, "{}", {.fresh_connection = true})
                    : client.Get(upstream.url() + "/read");
    }
    if (c.arrivals >= 0) EXPECT_EQ(upstream.count(), static_cast<size_t>(c.arrivals));
    if (c.answered) {
      ASSERT_TRUE(res) << res.error().text;
      EXPECT_EQ(res->status, 200);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().timeout) << res.error().text;
    if (c.arrivals == 0) EXPECT_EQ(res.error().kind, Kind::NotSent) << res.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  }
}

// A host name whose lookup is never answered takes no longer than the call's own bound: the
// total time-out, the request's deadline, or for a call on a fresh connection (a booking) its
// connect time-out, which then also says the call was never sent.
TEST(HttpClient, TimeOutsCoverANameLookupThatIsNeverAnswered) {
  using Kind = HttpClient::Error::Kind;
  struct Case {
    const char* name;
    HttpClientOptions options;
    bool deadline;  // a request deadline 1 s away
    bool fresh;
  };
  HttpClientOptions total;
  total.total_timeout = 1s;
  HttpClientOptions connect;
  connect.connect_timeout = 1s;
  const std::vector<Case> cases = {
      {"total time-out", total, false, false},
      {"request deadline", {}, true, false},
      {"connect time-out of a fresh-connection call", connect, false, true},
  };
  // The resolver gives up after 4 s by itself: a call that waits for it takes at least that.
  support::SilentLookup dns(4);
  std::string error;
  const std::string out = dns.Run(
      [&] {
        std::string lines;
        for (const Case& c : cases) {
          HttpClient client(c.options);
          const auto t0 = std::chrono::steady_clock::now();
          std::expected<HttpClient::Response, HttpClient::Error> res;
          {
            common::DeadlineScope scope(c.deadline ? std::optional(t0 + 1s) : std::nullopt);
            res = client.Do(c.fresh ? "POST" : "GET", "http://core.lookup-never-answered.test:8080/x", {}, {},
                            {.fresh_connection = c.fresh});
          }
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
          lines += std::string(c.name) + "|" + std::to_string(ms.count()) + "|" +
                   (res ? "answered" : res.error().kind == Kind::NotSent ? "not sent" : "maybe sent") + "|" +
                   (res ? "" : res.error().text) + "\n";
        }
        return lines;
      },
      error);
  ASSERT_TRUE(error.empty()) << error;
  std::istringstream in(out);
  std::string line;
  size_t seen = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    ASSERT_LT(seen, cases.size());
    std::istringstream fields(line);
    std::string name, ms, kind, text;
    std::getline(fields, name, '|');
    std::getline(fields, ms, '|');
    std::getline(fields, kind, '|');
    std::getline(fields, text);
    EXPECT_EQ(name, cases[seen].name);
    EXPECT_LT(std::stol(ms), 2500) << "the call waited for the lookup past its bound";
    EXPECT_EQ(kind, "not sent");
    // The lookup was still running when the bound ended it: the silent resolver held it.
    EXPECT_NE(text.find("Resolving timed out"), std::string::npos);
    ++seen;
  }
  EXPECT_EQ(seen, cases.size());
}

// An answer body is read up to the call's bound: one byte more fails the call, whether the
// length was declared or the body runs until the connection closes.
TEST(HttpClient, AnswerBodyIsReadUpToTheCallsBound) {
  constexpr size_t kBound = 100000;
  uint16_t port = 0;
  const int lfd = support::BindLoopback(port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  struct Case {
    const char* name;
    size_t length;
    bool declared;
  } cases[] = {{"declared, at the bound", kBound, true},
               {"declared, beyond it", kBound + 1, true},
               {"until close, at the bound", kBound, false},
               {"until close, beyond it", kBound + 1, false}};
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread server([&] {
      const int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      if (c.declared) answer += "Content-Length: " + std::to_string(c.length) + "\r\n";
      answer += "\r\n" + std::string(c.length, 'x');
      for (size_t at = 0; at < answer.size();) {
        const ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    auto res = client.Do("GET", "http://127.0.0.1:" + std::to_string(port) + "/status", {}, {},
                         CallOptions{.fresh_connection = true, .max_body = kBound});
    server.join();
    if (c.length <= kBound) {
      ASSERT_TRUE(res) << res.error().text;
      EXPECT_EQ(res->body.size(), c.length);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, HttpClient::Error::Kind::MaybeSent);
      EXPECT_NE(res.error().text.find("answer body longer than 100000 bytes"), std::string::npos) << res.error().text;
    }
  }
  ::close(lfd);
}

// A redirect is the caller's to see: followed, a POST becomes a GET to another address that may
// answer 200, or (307/308) the body goes out a second time.
TEST(HttpClient, FollowsNoRedirectUnlessAskedAndNeverOnAMoneyCall) {
  StandIn upstream;
  upstream.SetHandler([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/landing") return;
    w.Header().Set("Location", upstream.url() + "/landing");
    w.WriteHeader(r.Path() == "/307" ? 307 : 302);
  });
  struct Case {
    const char* name;
    bool follow;
    bool fresh;
    const char* path;
    int status;
    size_t arrivals;
  } cases[] = {
      {"default, 302", false, false, "/302", 302, 1},
      {"default, 307", false, false, "/307", 307, 1},
      {"asked, money call", true, true, "/307", 307, 1},
      {"asked, read", true, false, "/302", 200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.ClearRequests();
    HttpClientOptions opts;
    if (c.follow) opts.follow_redirects = true;
    HttpClient client(opts);
    auto res = client.Do("POST", upstream.url() + c.path, {}, "{\"amount\":1}", CallOptions{.fresh_connection = c.fresh});
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(upstream.count(), c.arrivals);
  }
}

TEST(RedactURL, DropsQueryAndFragment) {
  EXPECT_EQ(RedactURL("https://h/p?a=1#f"), "https://h/p");
  EXPECT_EQ(RedactURL("https://h/p#f"), "https://h/p");
  EXPECT_EQ(RedactURL("https://h/p"), "https://h/p");
}

// An SMS gateway's address is configured by hand and its parameters appended to it as they are:
// whatever its form, neither the password nor the message reaches the logged form.
TEST(RedactURL, KeepsNoCredentialWhateverTheForm) {
  const std::string params = "login=shop&psw=Gw-Secret-7&phones=%2B79001112233&mes=code+1234&fmt=3";
  struct {
    std::string url, logged, withQuery;  // withQuery: as the bank requests log it
  } cases[] = {
      {"https://smsc.example/sys/send.php?" + params, "https://smsc.example/sys/send.php",
       "https://smsc.example/sys/send.php?login=shop&psw=***&phones=%2B79001112233&mes=code+1234&fmt=3"},
      {"https://smsc.example/sys/send.php/" + params, "https://smsc.example/sys/send.php/",
       "https://smsc.example/sys/send.php/"},
      {"https://smsc.example/sys/send.php" + params, "https://smsc.example/sys/", "https://smsc.example/sys/"},
      {"https://smsc.example/" + params, "https://smsc.example/", "https://smsc.example/"},
      {"https://smsc.example/send.php;" + params, "https://smsc.example/", "https://smsc.example/"},
      {"https://smsc.example/send.php&" + params, "https://smsc.example/", "https://smsc.example/"},
      {"https://smsc.example/send.php#?" + params, "https://smsc.example/send.php", "https://smsc.example/send.php"},
      {"https://smsc.example/a/b?x=1&" + params + "#psw=Gw-Secret-7", "https://smsc.example/a/b",
       "https://smsc.example/a/b?x=1&login=shop&psw=***&phones=%2B79001112233&mes=code+1234&fmt=3"},
      {"https://shop:Gw-Secret-7@smsc.example:8443/send.php?" + params, "https://smsc.example:8443/send.php",
       "https://smsc.example:8443/send.php?login=shop&psw=***&phones=%2B79001112233&mes=code+1234&fmt=3"},
      {"https://shop:Gw-Secret-7@smsc.example", "https://smsc.example", "https://smsc.example"},
      {"smsc.example/send.php/" + params, "smsc.example/send.php/", "smsc.example/send.php/"},
  };
  const auto password = [](std::string_view name) { return name == "psw"; };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURL(c.url), c.logged) << c.url;
    EXPECT_EQ(RedactURL(c.url, password), c.withQuery) << c.url;
  }
}

}  // namespace
}  // namespace web

// Start and stop of the customer API server.
#include <cerrno>
#include <cstdio>
#include <stop_token>

#include "fixture.h"
#include "support/handles.h"
#include "support/ports.h"

namespace {

using apitest::Client;
using apitest::LogCapture;

using support::FreePort;

bool WaitUntilServing(uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    if (Client(port).connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ApiInit, ServesUntilStoppedThenClosesEverything) {
  apitest::LogPath();
  uint16_t port = FreePort();
  std::stop_source stop;
  common::WaitGroup wg;
  auto h = testsupport::UnusedHandles();
  LogCapture log;
  wg.Add(1);  // the caller counts the task before starting it
  std::jthread task([&] {
    api::Init(stop.get_token(), wg, h.sms, h.db, h.ps, {"127.0.0.1", std::to_string(port)});
  });
  ASSERT_TRUE(WaitUntilServing(port));
  // Released only by the stop.
  EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(50)));

  Client held(port);
  auto res = held.Do("GET", "/customer_api/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{}\n");

  stop.request_stop();
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(5)));
  task.join();

  EXPECT_EQ(log.With("Stopping HTTP server").size(), 1u);
  EXPECT_FALSE(Client(port).connected());
  // The kept-alive connection was closed by the stop, not left to the client.
  EXPECT_THROW(held.Do("GET", "/customer_api/"), std::runtime_error);
}

// A stop that arrives before the server is up still stops it in order and releases the count.
TEST(ApiInit, StopBeforeStartStillStopsInOrder) {
  apitest::LogPath();
  uint16_t port = FreePort();
  std::stop_source stop;
  common::WaitGroup wg;
  auto h = testsupport::UnusedHandles();
  LogCapture log;
  wg.Add(1);
  stop.request_stop();
  std::jthread task([&] {
    api::Init(stop.get_token(), wg, h.sms, h.db, h.ps, {"127.0.0.1", std::to_string(port)});
  });
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(30)));
  task.join();
  EXPECT_EQ(log.With("Stopping HTTP server").size(), 1u);
  EXPECT_FALSE(Client(port).connected());
}

// The start-up takes the address before it writes anything; a client that comes in between
// waits in the kernel's queue, and only Init answers it, on that same address.
TEST(ApiInit, BoundAddressIsHeldAndServedOnlyOnceInitRuns) {
  apitest::LogPath();
  const uint16_t port = FreePort();
  ASSERT_TRUE(api::Bind({"127.0.0.1", std::to_string(port)}));
  {
    // held: nobody else may take it now
    const int second = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(second, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(second);
  }
  const int early = support::ConnectLoopback(port, 10);
  ASSERT_GE(early, 0);
  const std::string request = "GET /customer_api/ HTTP/1.1\r\nHost: test\r\n\r\n";
  ASSERT_EQ(::send(early, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  char buf[4096];
  EXPECT_LT(::recv(early, buf, sizeof buf, MSG_DONTWAIT), 0) << "answered before Init";

  std::stop_source stop;
  common::WaitGroup wg;
  auto h = testsupport::UnusedHandles();
  wg.Add(1);
  std::jthread task([&] {
    api::Init(stop.get_token(), wg, h.sms, h.db, h.ps, {"127.0.0.1", std::to_string(port)});
  });
  std::string answer;
  while (answer.find("\r\n\r\n{}\n") == std::string::npos) {
    const ssize_t n = ::recv(early, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(early);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\r\n\r\n{}\n"), std::string::npos) << answer;
  stop.request_stop();
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(5)));
}

TEST(ApiInitDeathTest, PortInUseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string logFile = ::testing::TempDir() + "api_bind_failure.log";
  std::remove(logFile.c_str());

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));

  EXPECT_EXIT(
      {
        common::log::InitFile(logFile);
        std::stop_source stop;
        common::WaitGroup wg;
        auto h = testsupport::UnusedHandles();
        api::Init(stop.get_token(), wg, h.sms, h.db, h.ps, {"127.0.0.1", port});
      },
      ::testing::ExitedWithCode(1), "");
  ::close(fd);

  std::string log = apitest::ReadFile(logFile);
  // The child process bound a port of its own; the cause is what counts.
  EXPECT_NE(log.find(R"("level":"error","msg":"Error during starting http server: listen tcp 127.0.0.1:)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Address already in use"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("level":"fatal")"), std::string::npos) << log;
}

// A handle missing at start-up ends the process before anything serves, naming the handle.
TEST(ApiInitDeathTest, MissingHandleEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* missing;
    void (*clear)(testsupport::Handles&);
  };
  const Case cases[] = {
      {"SMS service", [](testsupport::Handles& h) { h.sms.reset(); }},
      {"database", [](testsupport::Handles& h) { h.db.reset(); }},
      {"payment service", [](testsupport::Handles& h) { h.ps.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    const std::string logFile = ::testing::TempDir() + "api_missing_handle.log";
    std::remove(logFile.c_str());
    const uint16_t port = FreePort();
    EXPECT_EXIT(
        {
          common::log::InitFile(logFile);
          std::stop_source stop;
          common::WaitGroup wg;
          auto h = testsupport::UnusedHandles();
          c.clear(h);
          api::Init(stop.get_token(), wg, h.sms, h.db, h.ps, {"127.0.0.1", std::to_string(port)});
        },
        ::testing::ExitedWithCode(1), "");
    std::string log = apitest::ReadFile(logFile);
    EXPECT_NE(log.find(std::string("Init: ") + c.missing + " is not set"), std::string::npos) << log;
    EXPECT_NE(log.find("\"level\":\"fatal\""), std::string::npos) << log;
  }
}

}  // namespace

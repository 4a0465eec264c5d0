// The built portal against request framing meant to make it hold memory or to slip a second
// request past a proxy: a chunk-size line that never ends, and transfer codings that do not end
// in chunked with a request in the body.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using faults::BookingCore;
using faults::Portal;
using faults::RawConnection;

using faults::kSanitized;
using faults::StatusMiB;

// Sends `request` on a connection of its own and reads until the portal closes it.
std::string Exchange(uint16_t port, const std::string& request) {
  const int fd = support::ConnectLoopback(port, 30);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

class HttpFraming : public testsupport::DbTest {
 protected:
  // Under AddressSanitizer freed memory waits in a quarantine (256 MiB by default) before it
  // can go back to the system: a small one keeps the figures about the portal.
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    const auto& c = tdb().Config();
    portal_ = std::make_unique<Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                       core_.port());
    const char* asan = std::getenv("ASAN_OPTIONS");
    portal_->Set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8:detect_stack_use_after_return=0");
    ASSERT_TRUE(portal_->Start());
  }

  // A customer's plain request on a connection of its own.
  bool Answered() {
    web::HttpClient client(faults::PartnerClientOptions());
    auto res = client.Do("GET", portal_->url() + "/customer_api/", {}, {}, {.fresh_connection = true});
    return res && res->status == 200 && res->body == "{}\n";
  }

  BookingCore core_;
  std::unique_ptr<Portal> portal_;
};

// 256 MiB of one chunk extension: the line never ends, and the portal once held all of it (a
// GiB of it took 2 GB). It refuses the line within its bound and closes the connection; the
// client is stopped long before it has sent it all, and a customer is answered all the while.
TEST_F(HttpFraming, EndlessChunkSizeLineIsRefusedEarly) {
  const long before = StatusMiB(portal_->pid(), "VmRSS");
  RawConnection c(portal_->port());
  ASSERT_TRUE(c.open());
  constexpr size_t kLine = 256u << 20;
  const std::string piece(64u << 10, 'e');
  std::atomic<size_t> sent{0};
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    if (c.Send("POST /customer_api/callbacks/osmp/qiwi HTTP/1.1\r\nHost: portal\r\nTransfer-Encoding: chunked\r\n\r\n3;e="))
      while (sent < kLine && c.Send(piece)) sent += piece.size();
    sending = false;
  });
  int asked = 0, answered = 0;
  std::thread customer([&] {
    do {
      ++asked;
      answered += Answered() ? 1 : 0;
    } while (sending);
  });
  EXPECT_EQ(c.StatusLine(), "HTTP/1.1 400 Bad Request");
  sender.join();
  customer.join();
  EXPECT_LT(sent, kLine / 4) << "the portal kept reading the line";
  EXPECT_EQ(answered, asked);
  EXPECT_TRUE(Answered());

  // The peak over the portal's life; the sanitizer's start-up figure is larger and its own,
  // so on the checked build the bound is taken above the start.
  const long peak = StatusMiB(portal_->pid(), "VmHWM");
  const long bound = kSanitized ? before + 100 : 200;
  EXPECT_LT(peak, bound) << "MiB at the peak; " << before << " before";
  std::cout << "resident MiB: " << before << " before, " << peak << " at the peak; " << sent / (1u << 20)
            << " MiB of the line sent\n";
}

// A body that holds a request, behind transfer codings that do not end in chunked: the portal
// refuses the request and closes, and nothing of the body is served (the request it holds
// would be logged as not found).
TEST_F(HttpFraming, TransferCodingsNotEndingInChunkedServeNothingOfTheBody) {
  for (const std::string coding : {"chunked, identity", "xchunked"}) {
    SCOPED_TRACE(coding);
    const std::string got = Exchange(portal_->port(),
                                     "POST /customer_api/login_settings HTTP/1.1\r\nHost: portal\r\n"
                                     "Transfer-Encoding: " + coding + "\r\n\r\n"
                                     "GET /customer_api/SMUGGLED HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
  }
  // A request that reaches the not-found handler is logged: once this one is, the ones above
  // would have been.
  Exchange(portal_->port(), "GET /customer_api/AFTER HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(support::WaitUntil([&] { return portal_->Output().find("/customer_api/AFTER") != std::string::npos; }, 30s));
  EXPECT_EQ(portal_->Output().find("SMUGGLED"), std::string::npos) << portal_->Output();
  EXPECT_TRUE(Answered());
}

// RFC 9112 section 3.2: an HTTP/1.1 request without Host is answered 400 and closed, and nothing
// after it is served; HTTP/1.0 needs none.
TEST_F(HttpFraming, Http11RequestWithoutHostIsRefused) {
  struct Case {
    std::string name, sent;
    std::vector<std::string> statuses;  // of the answers, in order
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 without Host", "GET /customer_api/ HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"}},
      {"HTTP/1.1 with an empty Host", "GET /customer_api/ HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK"}},
      {"HTTP/1.0 without Host", "GET /customer_api/ HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK"}},
      {"a second request without Host",
       "GET /customer_api/ HTTP/1.1\r\nHost: portal\r\n\r\nGET /customer_api/SMUGGLED HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 200 OK", "HTTP/1.1 400 Bad Request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Exchange(portal_->port(), c.sent);
    std::vector<std::string> statuses;
    for (size_t at = got.find("HTTP/1."); at != std::string::npos; at = got.find("HTTP/1.", at + 1))
      statuses.push_back(got.substr(at, got.find("\r\n", at) - at));
    EXPECT_EQ(statuses, c.statuses) << got;
  }
  Exchange(portal_->port(), "GET /customer_api/AFTER HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(support::WaitUntil([&] { return portal_->Output().find("/customer_api/AFTER") != std::string::npos; }, 30s));
  EXPECT_EQ(portal_->Output().find("SMUGGLED"), std::string::npos) << portal_->Output();
}

}  // namespace

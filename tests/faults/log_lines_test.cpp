// The running portal logging to its console: text from a request stays inside the one line of
// the message that names it, quoted, and never starts a line of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

class LogLines : public testsupport::DbTest {};

TEST_F(LogLines, LoginNameWithLineBreaksStaysInItsOwnConsoleLine) {
  faults::BookingCore core;
  const auto& c = tdb().Config();
  faults::Portal portal(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  portal.Set("is_login_via_login", "yes");
  ASSERT_TRUE(portal.Start());

  const std::string forged =
      "2026-12-15T20:50:00Z error Booking cut by the stop, order id: 7, order name: qiwi_push, transaction id: 9: "
      "outcome: accepted by core, state not stored";
  web::HttpClient client(faults::PartnerClientOptions());
  // The login as JSON carries it: a newline, then the made-up line, then a carriage return.
  web::Headers h;
  h.Set("Content-Type", "application/json");
  auto res = client.Do("POST", portal.url() + "/customer_api/login", h,
                       R"({"login":"zz\n)" + forged + R"(\rX","password":"p"})");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 400);

  std::string out;
  ASSERT_TRUE(support::WaitUntil(
      [&] { return (out = portal.Output()).find("Login failure, user not found: ") != std::string::npos; }, 30s))
      << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  int naming = 0;
  for (const auto& l : lines) {
    EXPECT_FALSE(l.starts_with("2026-12-15T20:50:00Z")) << "a line of the request's own: " << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    if (l.find("zz") == std::string::npos) continue;
    ++naming;
    EXPECT_NE(l.find(R"( debug Login failure, user not found: "zz\n)" + forged + R"(\rX", ip: ")"), std::string::npos)
        << l;
  }
  EXPECT_EQ(naming, 1) << out;
}

}  // namespace

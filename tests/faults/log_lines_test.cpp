// The running portal logging to its console: text from a request stays inside the one line of
// the message that names it, quoted, and never starts a line of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/process.h"
#include "terminals/booking_rows.h"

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


// A login name long enough to reach a log collector's own record limit (journald cuts after
// 49,152 bytes) is cut inside its quotes: the console never holds a line of that length, so no
// record can begin inside the name with the text the sender put there.
TEST_F(LogLines, LongLoginNamesAreCutInsideTheirQuotes) {
  faults::BookingCore core;
  const auto& c = tdb().Config();
  faults::Portal portal(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  portal.Set("is_login_via_login", "yes");
  ASSERT_TRUE(portal.Start());

  const std::string forged =
      "2026-12-16T01:08:14Z error Payment created but not sent to core, try after delay, order id: 7, order name: "
      "qiwi_push, transaction id: 9: outcome: never sent, the core was not reached (connection refused); nothing "
      "booked, the next retry books it";
  // 49,093 bytes put the forged text at byte 49,152 of the line as it was written whole.
  const std::vector<std::string> names = {std::string(49093, 'A') + forged, std::string(100000, 'B') + forged};
  web::HttpClient client(faults::PartnerClientOptions());
  web::Headers h;
  h.Set("Content-Type", "application/json");
  for (const auto& name : names) {
    auto res = client.Do("POST", portal.url() + "/customer_api/login", h,
                         R"({"login":")" + name + R"(","password":"p"})");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 400);
  }

  // The end of each naming line: a long line may reach the pipe in more than one piece.
  const auto noted = [](const std::string& name) {
    return R"("... ()" + std::to_string(name.size()) + R"( bytes), ip: ")";
  };
  std::string out;
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        out = portal.Output();
        return out.find(noted(names[0])) != std::string::npos && out.find(noted(names[1])) != std::string::npos;
      },
      30s))
      << out.substr(0, 2000);
  std::istringstream in(out);
  int cut = 0;
  std::string tails;  // how the naming lines end
  for (std::string l; std::getline(in, l);) {
    EXPECT_LT(l.size() + 1, common::log::kLineBytes) << l.substr(0, 200);
    EXPECT_EQ(l.find("outcome: never sent"), std::string::npos) << l.substr(0, 200);
    if (l.find("user not found: ") == std::string::npos) continue;
    tails += "..." + l.substr(l.size() - std::min<size_t>(l.size(), 80)) + "\n";
    for (const auto& name : names)
      if (l.find(R"(user not found: ")" + name.substr(0, 64)) != std::string::npos &&
          l.find(noted(name)) != std::string::npos)
        ++cut;
  }
  EXPECT_EQ(cut, 2) << tails;
}

// A merchant SOAP partner's `amount` that is no number is named in one quoted value: a double
// quote or a backslash in it is escaped, so what follows it cannot read as the portal's own words.
TEST_F(LogLines, PartnerAmountTextStaysOneQuotedValue) {
  faults::BookingCore core(SIZE_MAX, faults::SystemListJson({{"Payme", osmptest::SoapPerformTransaction().settings}}));
  const auto& c = tdb().Config();
  faults::Portal portal(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  ASSERT_TRUE(portal.Start());

  struct Case {
    std::string amount;  // as the partner means it (XML text with nothing to escape)
    std::string logged;  // the value as the console line must show it
  };
  const std::vector<Case> cases = {
      {R"(1", order id: 7, order name: "qiwi_push", transaction id: "9": outcome: accepted by core, state not stored)",
       R"("1\", order id: 7, order name: \"qiwi_push\", transaction id: \"9\": outcome: accepted by core, state not stored")"},
      // A backslash of its own before the quote: escaped as well, or it would escape the escape.
      {R"(2\", outcome: unknown (no answer before the stop); the core may have booked it)",
       R"("2\\\", outcome: unknown (no answer before the stop); the core may have booked it")"},
      {"3\"\n2026-12-15T20:50:00Z error Booking accepted by core, order id: 7",
       R"("3\"\n2026-12-15T20:50:00Z error Booking accepted by core, order id: 7")"},
  };
  web::HttpClient client(faults::PartnerClientOptions());
  int n = 0;
  for (const auto& k : cases) {
    const std::string body =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:PerformTransactionArguments>"
        "<password>s3cret</password><username>merchant</username><amount>" + k.amount + "</amount><parameters>"
        "<paramKey>clientid</paramKey><paramValue>1001</paramValue></parameters><transactionId>A-" +
        std::to_string(++n) + "</transactionId><transactionTime>2024-03-01T12:00:00+05:00</transactionTime>"
        "</uws:PerformTransactionArguments></soapenv:Body></soapenv:Envelope>";
    auto res = client.Do("POST", portal.url() + "/customer_api/callbacks/osmp/payme", {}, body);
    ASSERT_TRUE(res.has_value());
    EXPECT_NE(res->body.find("<errorMsg>Request is inccorrect</errorMsg><status>603</status>"), std::string::npos)
        << res->body;
  }

  std::string out;
  const auto naming = [&] {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.find(" error amount: ") != std::string::npos) found.push_back(l);
    return found;
  };
  ASSERT_TRUE(support::WaitUntil([&] { return out = portal.Output(), naming().size() >= cases.size(); }, 30s)) << out;
  const std::vector<std::string> lines = naming();
  ASSERT_EQ(lines.size(), cases.size()) << out;
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(lines[i].ends_with(" error amount: not a number " + cases[i].logged)) << lines[i];
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    EXPECT_FALSE(l.starts_with("2026-12-15T20:50:00Z")) << "a line of the request's own: " << l;
}

}  // namespace

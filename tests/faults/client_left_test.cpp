// Partners whose clients give up before the answer of a pay, through the running portal: directly,
// and through a proxy that closes its upstream connection when its client leaves (as nginx does,
// 499). The client closes normally, so the portal's answer would be taken by the kernel all the
// same. Exactly the pays whose client was gone are named, each by one line with its transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "support/leaving_proxy.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using osmptest::Verdict;

constexpr int64_t kAccount = 8971;

std::string Customer() {
  return "INSERT INTO accounts (id, external_id) VALUES (8971, ''); INSERT INTO users (id, login, basic_account, "
         "full_name) VALUES (971, 'leaver', 8971, 'Leaver'); INSERT INTO users_accounts (uid, account_id) VALUES "
         "(971, 8971);";
}

// The lines of `log` that hold `what`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& what) {
  std::vector<std::string> out;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find(what) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

// Every pay is held at the core until each has arrived. The clients that leave before the
// booking's answer close then; the database is stopped and the core accepts them all; the
// clients that leave during the state write close once the core has booked all six; then the
// database answers again, and every state write and answer goes on.
TEST(ClientLeft, ExactlyThePaysWhoseClientLeftAreNamedWithTheirTransaction) {
  enum class When { BeforeTheBooking, DuringTheStateWrite, Stays };
  struct Row {
    const char* txn;
    When when;
    bool proxied;
  };
  const std::vector<Row> rows = {
      {"left-booking-direct", When::BeforeTheBooking, false},
      {"left-booking-proxy", When::BeforeTheBooking, true},
      {"left-write-direct", When::DuringTheStateWrite, false},
      {"left-write-proxy", When::DuringTheStateWrite, true},
      {"stays-direct", When::Stays, false},
      {"stays-proxy", When::Stays, true},
  };
  faults::OwnMariaDB mariadb;
  ASSERT_TRUE(mariadb.Start());
  const faults::DbAddress db = mariadb.CreateDatabase("faults_client_left");
  ASSERT_TRUE(mariadb.Sql(Customer(), db.name));
  faults::BookingCore core(0);  // holds every booking until released
  faults::Portal portal(db, core.port());
  ASSERT_TRUE(portal.Start());
  support::LeavingProxy proxy(portal.port());

  std::vector<std::unique_ptr<faults::RawConnection>> clients;
  for (const Row& row : rows) {
    clients.push_back(std::make_unique<faults::RawConnection>(row.proxied ? proxy.port() : portal.port()));
    ASSERT_TRUE(clients.back()->open());
    ASSERT_TRUE(clients.back()->Send("GET /customer_api/callbacks/osmp/qiwi?command=pay&account=" +
                                     std::to_string(kAccount) + "&txn_id=" + row.txn +
                                     "&sum=100 HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n\r\n"));
  }
  ASSERT_TRUE(core.WaitReceived(rows.size(), 60s)) << portal.Output();
  auto leave = [&](When when) {
    size_t proxied = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].when != when) continue;
      clients[i].reset();  // a normal close: FIN
      proxied += rows[i].proxied;
    }
    return proxied;
  };
  const size_t leftBefore = leave(When::BeforeTheBooking);
  ASSERT_TRUE(proxy.WaitLeft(leftBefore, 30));
  {
    faults::Silence silence(mariadb);
    core.Release();
    ASSERT_TRUE(support::WaitUntil([&] { return core.Total() == static_cast<int>(rows.size()); }, 30s));
    ASSERT_TRUE(proxy.WaitLeft(leftBefore + leave(When::DuringTheStateWrite), 30));
  }

  // The clients that stayed are told paid, directly and through the proxy.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].when != When::Stays) continue;
    SCOPED_TRACE(rows[i].txn);
    const std::string answer = clients[i]->UntilClosed();
    const size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << answer << portal.Output();
    EXPECT_TRUE(answer.starts_with(rows[i].proxied ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_STREQ(osmptest::Name(osmptest::Qiwi().classify({200, answer.substr(head + 4)}, rows[i].txn)),
                 osmptest::Name(Verdict::Paid))
        << answer;
  }
  const size_t gone = 4;
  ASSERT_TRUE(support::WaitUntil([&] { return LinesWith(portal.Output(), "Request not answered").size() >= gone; },
                                 60s))
      << portal.Output();
  const std::string out = portal.Output();
  EXPECT_EQ(LinesWith(out, "Request not answered").size(), gone) << out;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.txn);
    const auto named = LinesWith(out, "transaction id: \"" + std::string(row.txn) + "\"");
    size_t notAnswered = 0;
    for (const auto& line : named)
      if (line.find(" warning Request not answered (its client left before the answer), method: GET, url: ") !=
          std::string::npos)
        ++notAnswered;
    EXPECT_EQ(notAnswered, row.when == When::Stays ? 0u : 1u) << out;
  }
  EXPECT_EQ(core.Booked(kAccount), static_cast<int>(rows.size()));
}

}  // namespace

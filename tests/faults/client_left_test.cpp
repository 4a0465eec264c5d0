// Partners whose clients give up before the answer of a pay, through the running portal: directly,
// and through a proxy that closes its upstream connection when its client leaves (as nginx does,
// 499). The client closes normally, so the portal's answer would be taken by the kernel all the
// same. Exactly the pays whose client was gone are named, each by one line with its transaction.
// Clients that only end their sending side after a pay and read on (HTTP/1.0-style clients,
// socket relays), on the API port and on a TLS extra terminal listener, are answered and not
// named.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "faults/own_mariadb.h"
#include "faults/portal_run.h"
#include "faults/slow_core.h"
#include "support/db_fixture.h"
#include "support/leaving_proxy.h"
#include "support/process.h"
#include "support/tls_fixtures.h"

namespace {

using namespace std::chrono_literals;
using osmptest::Verdict;

constexpr int64_t kAccount = 8971;

std::string Customer() {
  return "INSERT INTO accounts (id, external_id) VALUES (8971, ''); INSERT INTO users (id, login, basic_account, "
         "full_name) VALUES (971, 'leaver', 8971, 'Leaver'); INSERT INTO users_accounts (uid, account_id) VALUES "
         "(971, 8971);";
}

// A partner's connection as the test drives it: plain, or TLS over the same socket.
class PartnerSocket {
 public:
  PartnerSocket(uint16_t port, SSL_CTX* tls) : fd_(support::ConnectLoopback(port, 30)) {
    if (fd_ < 0 || !tls) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) Close();
  }
  ~PartnerSocket() { Close(); }
  PartnerSocket(const PartnerSocket&) = delete;
  PartnerSocket& operator=(const PartnerSocket&) = delete;

  bool Send(const std::string& bytes) {
    if (fd_ < 0) return false;
    if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Ends the sending side of the TCP connection only (under TLS too: no close_notify).
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }
  // Everything that comes until the portal ends the connection (or 30 s pass).
  std::string UntilClosed() {
    std::string got;
    char buf[4096];
    for (;;) {
      const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  void Reset() {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }
  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

enum class Client { HalfClosesAtOnce, HalfClosesAfter200us, HalfClosesAfter300ms, Closes, Resets, Stays };

bool HalfCloses(Client c) {
  return c == Client::HalfClosesAtOnce || c == Client::HalfClosesAfter200us || c == Client::HalfClosesAfter300ms;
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

class HalfClose : public testsupport::DbTest {};

// The core answers each booking 0.5 s after it arrived. Every row runs at once, each on its own
// account; a client that closes or resets does so once its booking is at the core. A half-closer
// sends its pay, then the same pay again, each on a connection of its own, half-closed alike.
TEST_F(HalfClose, AHalfClosedClientIsAnsweredAndOnlyAClientThatLeftIsNamed) {
  struct Row {
    const char* name;
    Client client;
  };
  const std::vector<Row> rows = {
      {"half-closes right after sending", Client::HalfClosesAtOnce},
      {"half-closes 0.2 ms after sending", Client::HalfClosesAfter200us},
      {"half-closes 300 ms after sending", Client::HalfClosesAfter300ms},
      {"closes before the answer", Client::Closes},
      {"resets before the answer", Client::Resets},
      {"stays", Client::Stays},
  };
  // QIWI on the API port; Kaspi on its own TLS listener, where a repeat of a booked pay is told
  // "already exists".
  struct Listener {
    const char* name;
    bool tls;
    Verdict repeat;
  };
  const std::vector<Listener> listeners = {{"QIWI, API port", false, Verdict::Paid},
                                           {"Kaspi, TLS extra terminal listener", true, Verdict::Duplicate}};
  struct Case {
    const Row* row;
    const Listener* listener;
    int64_t account;
    std::string txn;
    std::vector<Verdict> answers;
  };
  std::vector<Case> cases;
  for (const Listener& l : listeners) {
    for (const Row& r : rows) {
      const int64_t account = 8980 + static_cast<int64_t>(cases.size());
      const std::string id = std::to_string(account);
      cases.push_back({&r, &l, account, std::to_string(77000 + cases.size()), {}});
      tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (" + id + ", '')");
      tdb().Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (" + id + ", 'partner" + id + "', " +
                 id + ", 'Partner')");
      tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + id + ", " + id + ")");
    }
  }

  // OpenSSL answers a connection ended without its close_notify with an alert, which a socket
  // whose sending side is shut down refuses: a failed write, not the end of the test process.
  ::signal(SIGPIPE, SIG_IGN);
  const auto& config = tdb().Config();
  const faults::DbAddress db{config.Host, config.Port, config.Username, config.Password, config.Name};
  const uint16_t tlsPort = support::FreePort();
  const std::string& certs = support::TlsFixtureDir();
  auto kaspi = osmptest::Kaspi().settings;
  kaspi.push_back({"Port", std::to_string(tlsPort)});
  kaspi.push_back({"OSMPFLAG", "1"});
  kaspi.push_back({"Certificate file path", certs + "/server.pem"});
  kaspi.push_back({"Certificate private key file path", certs + "/server.key"});
  faults::BookingCore core(SIZE_MAX, faults::SystemListJson({{"QIWI", osmptest::QiwiParams()}, {"KaspiBank", kaspi}}));
  core.DelayEach(500ms);
  faults::Portal portal(db, core.port());
  ASSERT_TRUE(portal.Start());
  ASSERT_TRUE(support::WaitUntil([&] { return faults::Answers(tlsPort); }, 60s)) << portal.Output();
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  // TLS 1.2 ends its handshake within it: a TLS 1.3 client that closes with its session tickets
  // unread resets instead.
  SSL_CTX_set_max_proto_version(tls, TLS1_2_VERSION);

  const auto run = [&](Case& c) {
    const bool secure = c.listener->tls;
    const std::string target = secure ? "/customer_api/callbacks/osmp/kaspibank?command=pay&txn_date=20240301120000"
                                      : "/customer_api/callbacks/osmp/qiwi?command=pay";
    const std::string request = "GET " + target + "&account=" + std::to_string(c.account) + "&txn_id=" + c.txn +
                                "&sum=100 HTTP/1.1\r\nHost: portal\r\n" +
                                (c.row->client == Client::Stays ? "Connection: close\r\n" : "") + "\r\n";
    const int sends = HalfCloses(c.row->client) ? 2 : 1;
    for (int i = 0; i < sends; ++i) {
      PartnerSocket s(secure ? tlsPort : portal.port(), secure ? tls : nullptr);
      if (!s.Send(request)) return;
      switch (c.row->client) {
        case Client::HalfClosesAtOnce: s.HalfClose(); break;
        case Client::HalfClosesAfter200us:
          std::this_thread::sleep_for(200us);
          s.HalfClose();
          break;
        case Client::HalfClosesAfter300ms:
          std::this_thread::sleep_for(300ms);
          s.HalfClose();
          break;
        case Client::Closes:
        case Client::Resets:
          if (!core.WaitArrived(c.account, 1, 60s)) return;
          c.row->client == Client::Closes ? s.Close() : s.Reset();
          continue;
        case Client::Stays: break;
      }
      const std::string answer = s.UntilClosed();
      const size_t head = answer.find("\r\n\r\n");
      const auto& protocol = secure ? osmptest::Kaspi() : osmptest::Qiwi();
      c.answers.push_back(head == std::string::npos || !answer.starts_with("HTTP/1.1 200 OK\r\n")
                              ? Verdict::Other
                              : protocol.classify({200, answer.substr(head + 4)}, c.txn));
    }
  };
  {
    std::vector<std::future<void>> running;
    for (Case& c : cases) running.push_back(std::async(std::launch::async, run, std::ref(c)));
    for (auto& r : running) r.get();
  }
  SSL_CTX_free(tls);

  size_t leavers = 0;
  for (const Case& c : cases) leavers += c.row->client == Client::Closes || c.row->client == Client::Resets;
  ASSERT_TRUE(support::WaitUntil([&] { return LinesWith(portal.Output(), "Request not answered").size() >= leavers; },
                                 30s))
      << portal.Output();
  EXPECT_TRUE(support::WaitUntil([&] { return core.Total() == static_cast<int>(cases.size()); }, 30s));
  const std::string out = portal.Output();
  EXPECT_EQ(LinesWith(out, "Request not answered").size(), leavers) << out;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listener->name) + ", " + c.row->name);
    size_t named = 0;
    for (const auto& line : LinesWith(out, "transaction id: \"" + c.txn + "\""))
      named += line.find(" warning Request not answered (its client left before the answer), method: GET, url: ") !=
               std::string::npos;
    std::vector<Verdict> told;
    if (c.row->client == Client::Stays) told = {Verdict::Paid};
    if (HalfCloses(c.row->client)) told = {Verdict::Paid, c.listener->repeat};
    std::vector<std::string> want, got;
    for (Verdict v : told) want.push_back(osmptest::Name(v));
    for (Verdict v : c.answers) got.push_back(osmptest::Name(v));
    EXPECT_EQ(got, want);
    EXPECT_EQ(named, told.empty() ? 1u : 0u) << out;
    EXPECT_EQ(core.Booked(c.account), 1);
  }
}

class ChargeLeft : public testsupport::DbTest {};

// Charges without an order (24TV cont and packet, Rentsoft charges) and customers' own actions
// that may charge, each held at the core until all have arrived; then their clients leave, one
// customer's by a close and the other's by a reset, and the core answers them all. Each is named
// by one line with its customer and what it charged (the mark, the packet, the action; every
// charge of a request that made several), as a terminal pay is named by its transaction; a
// charge whose client stayed is answered and not named.
TEST_F(ChargeLeft, AChargeWhoseClientLeftIsNamedWithItsCustomerAndMark) {
  for (const char* setting : {"('24tv_is_enabled', '1')", "('24tv_login', 'tv')", "('24tv_password', 'pw')",
                              "('rentsoft_is_enabled', '1')", "('rentsoft_api_key', 'k3y')"})
    tdb().Exec(std::string("INSERT INTO kelm5_settings (variable, value) VALUES ") + setting);
  // Customer N: login "viewerN", basic account 8000 + N with 100 on it, and account 8100 + N.
  for (const int user : {971, 972}) {
    const std::string id = std::to_string(user), basic = std::to_string(8000 + user), other = std::to_string(8100 + user);
    tdb().Exec("INSERT INTO accounts (id, external_id, balance) VALUES (" + basic + ", '', 100), (" + other + ", '', 0)");
    tdb().Exec("INSERT INTO users (id, login, password, encrypted, basic_account, full_name) VALUES (" + id +
               ", 'viewer" + id + "', 'pw" + id + "', 0, " + basic + ", 'Viewer')");
    tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + id + ", " + basic + "), (" + id + ", " +
               other + ")");
  }
  const std::string kCharge = "/api/customer/custom_service_payment", kPacket = "/api/customer/connect_24tv_service",
                    kMove = "/api/customer/move_funds", kPromised = "/api/customer/promised_payments";
  faults::SlowCore core({kCharge, kPacket, kMove, kPromised}, 0ms);  // held until released
  const auto& c = tdb().Config();
  faults::Portal portal(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  portal.Set("is_login_via_login", "yes");
  ASSERT_TRUE(portal.Start());

  std::map<int, std::string> session;
  for (const int user : {971, 972}) {
    web::Headers json;
    json.Set("Content-Type", "application/json");
    const std::string id = std::to_string(user);
    const faults::Timed login = faults::Call("POST", portal.url() + "/customer_api/login", json,
                                             R"({"login":"viewer)" + id + R"(","password":"pw)" + id + R"("})");
    ASSERT_EQ(login.status, 200) << login.body << portal.Output();
    session[user] = std::string(boost::json::parse(login.body).at("sid_customer").as_string());
  }
  const auto request = [](const std::string& target, const std::string& headers, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: portal\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string tv24 = "Authorization: Basic " + common::crypto::Base64Encode("tv:pw") + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Row {
    const char* what;
    std::string corePath;
    // The request of customer `user`, and what its line names: `mark` tells the rows' charges apart.
    std::function<std::string(int user, const std::string& mark)> request;
    std::function<std::string(int user, const std::string& mark)> names;
  };
  const auto s = [](int n) { return std::to_string(n); };
  const std::vector<Row> rows = {
      {"24TV cont", kCharge,
       [&](int user, const std::string& mark) {
         return request("/customer_api/integrations/24tv/cont?user_id=" + s(user) + "&sum=15&cont_id=" + mark +
                            "&trf_id=t1&message=film",
                        tv24, "");
       },
       [&](int user, const std::string& mark) {
         return "custom service payment, user id: " + s(user) + R"(, mark: ")" + mark + R"(", amount: 15)";
       }},
      {"Rentsoft charge", kCharge,
       [&](int user, const std::string& mark) {
         return request("/customer_api/integrations/rentsoft?apikey=k3y&method=charge", "",
                        "uuid0=" + s(user) + "&txid0=" + mark + "&amount0=3&serviceKey0=k&serviceName0=n&comment0=c");
       },
       [&](int user, const std::string& mark) {
         return "custom service payment, user id: " + s(user) + R"(, mark: ")" + mark + R"(", amount: 3)";
       }},
      // The second item goes to the core once the first is answered: both are named, in order.
      {"Rentsoft charge of two items", kCharge,
       [&](int user, const std::string& mark) {
         return request("/customer_api/integrations/rentsoft?apikey=k3y&method=charge", "",
                        "uuid0=" + s(user) + "&txid0=" + mark + "&amount0=3&serviceKey0=k&serviceName0=n&comment0=c" +
                            "&uuid1=" + s(user) + "&txid1=" + mark + "-2&amount1=4&serviceKey1=k&serviceName1=n" +
                            "&comment1=c");
       },
       [&](int user, const std::string& mark) {
         return "custom service payment, user id: " + s(user) + R"(, mark: ")" + mark +
                R"(", amount: 3; custom service payment, user id: )" + s(user) + R"(, mark: ")" + mark +
                R"(-2", amount: 4)";
       }},
      {"24TV packet", kPacket,
       [&](int user, const std::string&) {
         return request("/customer_api/integrations/24tv/packet", tv24 + json,
                        R"({"user":{"id":1,"provider_uid":")" + s(user) + R"("},"packet":{"id":)" + s(user - 960) +
                            R"(,"price":"9.90","name":"Kino"}})");
       },
       [&](int user, const std::string&) {
         return "24TV packet connect, account id: " + s(8000 + user) + ", packet id: " + s(user - 960) +
                R"(, price: "9.90")";
       }},
      {"move funds", kMove,
       [&](int user, const std::string&) {
         return request("/customer_api/auth/movefunds", json + "Cookie: sid_customer=" + session[user] + "\r\n",
                        R"({"account_id_from":)" + s(8000 + user) + R"(,"account_id_to":)" + s(8100 + user) +
                            R"(,"amount":5})");
       },
       [&](int user, const std::string&) {
         return "move funds, user id: " + s(user) + ", from account id: " + s(8000 + user) +
                ", to account id: " + s(8100 + user) + ", amount: 5";
       }},
      {"promised payment", kPromised,
       [&](int user, const std::string&) {
         return request("/customer_api/auth/promisedpayment", json + "Cookie: sid_customer=" + session[user] + "\r\n",
                        R"({"account_id":)" + s(8000 + user) + R"(,"value":7})");
       },
       [&](int user, const std::string&) {
         return "promised payment, user id: " + s(user) + ", account id: " + s(8000 + user) + ", amount: 7";
       }},
  };
  enum class Leave { Closes, Resets, Stays };
  struct Case {
    const Row* row;
    Leave leave;
    int user;
    std::string mark;
    std::unique_ptr<PartnerSocket> socket;
  };
  std::vector<Case> cases;
  for (const Row& row : rows) {
    cases.push_back({&row, Leave::Closes, 971, "closes-" + s(static_cast<int>(cases.size())), nullptr});
    cases.push_back({&row, Leave::Resets, 972, "resets-" + s(static_cast<int>(cases.size())), nullptr});
  }
  cases.push_back({&rows[0], Leave::Stays, 971, "stays", nullptr});
  std::map<std::string, int> due;  // calls each held path is to get
  for (Case& k : cases) {
    k.socket = std::make_unique<PartnerSocket>(portal.port(), nullptr);
    ASSERT_TRUE(k.socket->Send(k.row->request(k.user, k.mark))) << k.row->what;
    ++due[k.row->corePath];
  }
  for (const auto& [path, n] : due) ASSERT_TRUE(core.WaitArrived(path, n, 60s)) << path << portal.Output();
  for (Case& k : cases) {
    if (k.leave == Leave::Closes) k.socket->Close();
    if (k.leave == Leave::Resets) k.socket->Reset();
  }
  core.Release();

  const std::string stayed = cases.back().socket->UntilClosed();
  EXPECT_TRUE(stayed.starts_with("HTTP/1.1 200 OK\r\n")) << stayed;
  EXPECT_NE(stayed.find(R"("status":1)"), std::string::npos) << stayed;
  const size_t gone = cases.size() - 1;
  ASSERT_TRUE(support::WaitUntil([&] { return LinesWith(portal.Output(), "Request not answered").size() >= gone; },
                                 60s))
      << portal.Output();
  const std::string out = portal.Output();
  EXPECT_EQ(LinesWith(out, "Request not answered").size(), gone) << out;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.row->what) + ", " + k.mark);
    size_t named = 0;
    for (const auto& line : LinesWith(out, k.row->names(k.user, k.mark)))
      named += line.find(" warning Request not answered (its client left before the answer), method: POST, url: ") !=
               std::string::npos;
    EXPECT_EQ(named, k.leave == Leave::Stays ? 0u : 1u) << out;
  }
}

}  // namespace

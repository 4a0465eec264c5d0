// A payment whose booking never reached the core, repeated with other values, against the built
// portal (Kaspi and merchant SOAP): never answered as done or as an existing transaction, never
// booked; once the core is back the partner's own retry books it once, and only from then on is
// the identical repeat answered as an existing transaction (a differing one never is).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/process.h"
#include "support/standin.h"
#include "web/http_client.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kAccount = 9701, kOtherAccount = 9702;

support::SystemParams KaspiParams() {
  return {{"Authorization type", "Account ID"},
          {"Internal currency ID", "398"},
          {"Payment method ID", "4"},
          {"Turn on inet after payment(1,0)", "1"}};
}

support::SystemParams PaymeParams() {
  return {{"Login", "merchant"},           {"Password", "s3cret"},           {"Authorization type", "Account ID"},
          {"Internal currency ID", "860"}, {"Payment method ID", "7"},       {"Turn on inet after payment(1,0)", "1"}};
}

// The billing core of the running portal: hands over the payment-system list and books every
// payment. Down() leaves its port bound and not listening, so every connection is refused (the
// booking never leaves), until Up() serves there again.
class SwitchableCore {
 public:
  explicit SwitchableCore(std::string systems) : systems_(std::move(systems)) { Up(); }
  ~SwitchableCore() {
    if (standin_) standin_->Stop();
    if (hold_ >= 0) ::close(hold_);
  }

  uint16_t port() const { return port_; }
  // The payment-system list from the next Up() on (an operator's change of the settings).
  void SetSystems(std::string systems) { systems_ = std::move(systems); }

  void Down() {
    standin_->Stop();
    standin_.reset();
    // The stopped server's sockets may take a moment to let go of the port.
    int err = 0;
    const bool held = support::WaitUntil(
        [&] {
          hold_ = ::socket(AF_INET, SOCK_STREAM, 0);
          const int on = 1;
          ::setsockopt(hold_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port_);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::bind(hold_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
          err = errno;
          ::close(hold_);
          hold_ = -1;
          return false;
        },
        30s);
    ASSERT_TRUE(held) << "cannot hold the core's port: " << std::strerror(err);
  }

  void Up() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    standin_ = std::make_unique<support::StandIn>(port_);
    port_ = standin_->port();
    standin_->SetHandler([this](web::ResponseWriter& w, web::Request& r) {
      if (r.Path() == "/api/settings/payment_systems") {
        w.Write(systems_);
        return;
      }
      if (r.Path() == "/api/tariffing/payments") {
        std::lock_guard lock(mu_);
        bookings_.push_back(boost::json::parse(r.Body()).as_object());
      }
      w.Write("{}");
    });
  }

  // Account and amount of every booking the core took, in order.
  std::vector<std::pair<int64_t, double>> Bookings() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<int64_t, double>> out;
    for (const auto& b : bookings_)
      out.emplace_back(b.at("account_id").to_number<int64_t>(), b.at("payment_incurrency").to_number<double>());
    return out;
  }

 private:
  std::string systems_;
  uint16_t port_ = 0;
  int hold_ = -1;
  std::unique_ptr<support::StandIn> standin_;
  std::mutex mu_;
  std::vector<boost::json::object> bookings_;
};

class RepeatAnswers : public testsupport::DbTest {
 protected:
  void SetUp() override {
    testsupport::DbTest::SetUp();
    if (HasFatalFailure()) return;
    for (int64_t account : {kAccount, kOtherAccount}) {
      const std::string id = std::to_string(account);
      tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (" + id + ", '')");
      tdb().Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (" + id + ", 'r" + id + "', " + id +
                 ", 'Customer " + id + "')");
      tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + id + ", " + id + ")");
    }
  }

  faults::DbAddress Db() {
    const auto& c = tdb().Config();
    return {c.Host, c.Port, c.Username, c.Password, c.Name};
  }

  // State and mark of the order, "none" without one.
  std::string Standing(const std::string& name, const std::string& txn) {
    const auto rows = tdb().Query("SELECT IFNULL(state, 'NULL'), extended_id FROM payment_orders WHERE "
                                  "payment_system_name = '" + name + "' AND transaction_id = '" + txn + "'");
    if (rows.size() != 1) return rows.empty() ? "none" : "several";
    return rows[0][0].value_or("") + "/" + rows[0][1].value_or("");
  }
  std::string OrderID(const std::string& name, const std::string& txn) {
    return tdb()
        .Scalar("SELECT id FROM payment_orders WHERE payment_system_name = '" + name + "' AND transaction_id = '" +
                txn + "'")
        .value_or("none");
  }

  std::string Kaspi(const std::string& portal, const std::string& sum, int64_t account,
                    const std::string& txn = "700") {
    auto res = client_.Do("GET",
                          portal + "/customer_api/callbacks/osmp/kaspibank?command=pay&txn_id=" + txn +
                              "&txn_date=20241201120000&account=" + std::to_string(account) + "&sum=" + sum,
                          {}, {}, {.fresh_connection = true});
    return res ? res->body : "no answer";
  }

  // status, errorMsg and providerTrnId of a PerformTransaction of P-1.
  std::string Soap(const std::string& portal, const std::string& tiyin, int64_t account) {
    const std::string body =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:PerformTransactionArguments>"
        "<password>s3cret</password><username>merchant</username><amount>" + tiyin + "</amount><parameters>"
        "<paramKey>clientid</paramKey><paramValue>" + std::to_string(account) + "</paramValue></parameters>"
        "<transactionId>P-1</transactionId><transactionTime>2024-12-01T12:00:00Z</transactionTime>"
        "</uws:PerformTransactionArguments></soapenv:Body></soapenv:Envelope>";
    auto res = client_.Do("POST", portal + "/customer_api/callbacks/osmp/payme", {}, body, {.fresh_connection = true});
    if (!res) return "no answer";
    auto between = [&](const std::string& tag) {
      const size_t a = res->body.find("<" + tag + ">"), b = res->body.find("</" + tag + ">");
      if (a == std::string::npos || b == std::string::npos) return std::string("?");
      return res->body.substr(a + tag.size() + 2, b - a - tag.size() - 2);
    };
    return between("status") + " " + between("errorMsg") + " [" + between("providerTrnId") + "]";
  }

  web::HttpClient client_{faults::PartnerClientOptions()};
};

TEST_F(RepeatAnswers, NeverSentOrderRepeatedWithOtherValuesIsNeverDone) {
  SwitchableCore core(faults::SystemListJson({{"KaspiBank", KaspiParams()}, {"Payme", PaymeParams()}}));
  faults::Portal portal(Db(), core.port());
  ASSERT_TRUE(portal.Start());
  const std::string url = portal.url();
  core.Down();
  ASSERT_FALSE(HasFatalFailure());

  const std::string kaspiRefused = R"({"txn_id":700,"prv_txn":0,"result":5,"sum":0,"comment":"Internal error"})" "\n";
  const std::string soapRefused = "102 Internal error []";
  EXPECT_EQ(Kaspi(url, "100", kAccount), kaspiRefused);
  EXPECT_EQ(Soap(url, "50000", kAccount), soapRefused);
  EXPECT_EQ(Standing("KaspiBank", "700"), "2/core_not_sent");
  EXPECT_EQ(Standing("Payme", "Payme:P-1"), "2/core_not_sent");

  // Other values while nothing was ever booked: neither "already done" nor an existing
  // transaction, and nothing sent.
  EXPECT_EQ(Kaspi(url, "200", kAccount), kaspiRefused);
  EXPECT_EQ(Kaspi(url, "100", kOtherAccount), kaspiRefused);
  EXPECT_EQ(Soap(url, "90000", kAccount), soapRefused);
  EXPECT_EQ(Soap(url, "50000", kOtherAccount), soapRefused);

  core.Up();
  EXPECT_EQ(Kaspi(url, "200", kAccount), kaspiRefused);
  EXPECT_EQ(Soap(url, "90000", kAccount), soapRefused);
  EXPECT_TRUE(core.Bookings().empty());
  EXPECT_EQ(Standing("KaspiBank", "700"), "2/core_not_sent");
  EXPECT_EQ(Standing("Payme", "Payme:P-1"), "2/core_not_sent");

  // The partners' own retries book the stored orders, once.
  const std::string kaspiID = OrderID("KaspiBank", "700"), soapID = OrderID("Payme", "Payme:P-1");
  EXPECT_EQ(Kaspi(url, "100", kAccount),
            R"({"txn_id":700,"prv_txn":)" + kaspiID + R"(,"result":0,"sum":100,"comment":"OK"})" "\n");
  EXPECT_EQ(Soap(url, "50000", kAccount), "0 Success [" + soapID + "]");
  EXPECT_EQ(Standing("KaspiBank", "700"), "1/");
  EXPECT_EQ(Standing("Payme", "Payme:P-1"), "1/");

  // Booked now: the identical repeat is told the transaction exists; a differing one still gets
  // the internal error, never "already done".
  EXPECT_EQ(Kaspi(url, "100", kAccount),
            R"({"txn_id":700,"prv_txn":)" + kaspiID +
                R"(,"result":3,"sum":100,"comment":"Payment with transaction_id: 700, already exists"})" "\n");
  EXPECT_EQ(Soap(url, "50000", kAccount), "201 Transaction already exists [" + soapID + "]");
  EXPECT_EQ(Kaspi(url, "200", kAccount), kaspiRefused);
  EXPECT_EQ(Soap(url, "90000", kAccount), soapRefused);
  EXPECT_EQ(core.Bookings(), (std::vector<std::pair<int64_t, double>>{{kAccount, 100}, {kAccount, 500}}));
}

// Kaspi pays while the core is down, and the operator sets "Payment fees(Percent)" before the
// partner retries. A repeat is judged by the sum the partner sent: the identical retries book the
// stored order exactly once, with the amount stored when it was made; another sum (101.01, which
// the new fee of 1 % takes to the stored 100.00) books nothing; and at that fee 0.51, which leaves
// 0.50 as 0.50 does, is a differing repeat of a payment of 0.50, never told its own sum.
TEST_F(RepeatAnswers, NeverSentOrderIsBookedOnceAfterTheFeeChanged) {
  auto kaspi = [](const std::string& fee) {
    auto params = KaspiParams();
    params.push_back({"Payment fees(Percent)", fee});
    return faults::SystemListJson({{"KaspiBank", params}});
  };
  SwitchableCore core(kaspi(""));
  auto first = std::make_unique<faults::Portal>(Db(), core.port());
  ASSERT_TRUE(first->Start());
  core.Down();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Kaspi(first->url(), "100", kAccount, "800"),
            R"({"txn_id":800,"prv_txn":0,"result":5,"sum":0,"comment":"Internal error"})" "\n");
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id, '/', amount) FROM payment_orders WHERE "
                         "transaction_id = '800'"),
            "2/core_not_sent/100");
  first->Kill();

  core.SetSystems(kaspi("1"));
  core.Up();
  faults::Portal portal(Db(), core.port());
  ASSERT_TRUE(portal.Start());
  const std::string url = portal.url(), id = OrderID("KaspiBank", "800");

  EXPECT_EQ(Kaspi(url, "101.01", kAccount, "800"),
            R"({"txn_id":800,"prv_txn":0,"result":5,"sum":0,"comment":"Internal error"})" "\n");
  EXPECT_TRUE(core.Bookings().empty());
  EXPECT_EQ(Kaspi(url, "100", kAccount, "800"),
            R"({"txn_id":800,"prv_txn":)" + id + R"(,"result":0,"sum":100,"comment":"OK"})" "\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Kaspi(url, "100", kAccount, "800"),
              R"({"txn_id":800,"prv_txn":)" + id +
                  R"(,"result":3,"sum":100,"comment":"Payment with transaction_id: 800, already exists"})" "\n");
  }
  EXPECT_EQ(Standing("KaspiBank", "800"), "1/");

  EXPECT_EQ(Kaspi(url, "0.50", kAccount, "801"),
            R"({"txn_id":801,"prv_txn":)" + std::to_string(std::stoll(id) + 1) +
                R"(,"result":0,"sum":0.5,"comment":"OK"})" "\n");
  const std::string near = Kaspi(url, "0.51", kAccount, "801");
  EXPECT_EQ(near, R"({"txn_id":801,"prv_txn":0,"result":5,"sum":0,"comment":"Internal error"})" "\n");
  EXPECT_NE(portal.Output().find(R"(Payment with transaction_id: "801" exists with another account or amount)"),
            std::string::npos);
  EXPECT_EQ(core.Bookings(), (std::vector<std::pair<int64_t, double>>{{kAccount, 100}, {kAccount, 0.5}}));
}

}  // namespace

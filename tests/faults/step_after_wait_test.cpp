// A partner gives up on a pay that waits on a slow core and cancels it: the cancel waits for its
// own pay to end, is handed the booked order, and then takes the money back, whatever part of its
// request's own time the wait used. Against the built portal.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "faults/portal_run.h"
#include "faults/slow_core.h"
#include "support/db_fixture.h"
#include "terminals/booking_rows.h"
#include "support/standin.h"
#include "terminals/gateway_requests.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A billing core that books each account's payment the account's delay after it arrives, and
// takes reversals back at once; it counts both per account.
class DelayingCore {
 public:
  explicit DelayingCore(std::string systems) : systems_(std::move(systems)) {
    standin_.SetHandler([this](web::ResponseWriter& w, web::Request& r) { Serve(w, r); });
  }
  ~DelayingCore() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    standin_.Stop();
  }

  uint16_t port() const { return standin_.port(); }
  // Only accounts given a delay here are held. It must be set before the account's pay is sent,
  // since Serve reads delays_ when the booking arrives.
  void Delay(int64_t account, std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    delays_[account] = d;
  }
  // True once a booking of `account` has arrived (held or not).
  bool WaitArrived(int64_t account) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return arrived_.contains(account); });
  }
  // A booking is counted only after its hold ends, so this reads 0 while it is held. operator[]
  // gives 0 for an account never seen.
  int Bookings(int64_t account) {
    std::lock_guard lock(mu_);
    return bookings_[account];
  }
  int Reversals(int64_t account) {
    std::lock_guard lock(mu_);
    return reversals_[account];
  }

 private:
  // Any path other than the payment list and payments is answered "{}". Bookings and reversals
  // share one path and are told apart by sign: a negative payment_incurrency is a reversal, which
  // never marks arrival and is never held.
  void Serve(web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == "/api/settings/payment_systems") return w.Write(systems_);
    if (r.Path() != "/api/tariffing/payments") return w.Write("{}");
    const auto v = boost::json::parse(r.Body()).as_object();
    const int64_t account = v.at("account_id").to_number<int64_t>();
    const bool reversal = v.at("payment_incurrency").to_number<double>() < 0;
    std::unique_lock lock(mu_);
    if (!reversal) {
      arrived_.insert(account);
      cv_.notify_all();
    }
    // wait_for releases mu_ while it waits, so other accounts' bookings, every reversal and the
    // test's reads go on meanwhile. The hold ends at the account's delay, or at once when the core
    // closes.
    if (!reversal && delays_.contains(account)) cv_.wait_for(lock, delays_[account], [&] { return closing_; });
    ++(reversal ? reversals_ : bookings_)[account];
    // The lock is dropped before writing, so one answer's write does not hold up the other
    // requests.
    lock.unlock();
    w.Write("{}");
  }

  const std::string systems_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::map<int64_t, std::chrono::seconds> delays_;
  std::set<int64_t> arrived_;
  std::map<int64_t, int> bookings_, reversals_;
  support::StandIn standin_;  // its 16 workers hold the 12 bookings at once
};

// Looks for a substring of the body. A call with no answer has an empty body, so it never matches.
bool Has(const faults::Timed& a, const std::string& part) { return a.body.find(part) != std::string::npos; }

// A protocol's pay of 100.00 and its cancel of that payment, and their success answers.
struct Protocol {
  const char* name;
  std::function<faults::Timed(const std::string& url, const std::string& txn, int64_t account)> pay;
  std::function<faults::Timed(const std::string& url, const std::string& txn)> cancel;
  std::function<bool(const faults::Timed&)> paid, cancelled;
  // Put before the partner's transaction id, it gives the transaction_id of the payment_orders row
  // that the test reads back.
  std::string txnPrefix;
};

std::vector<Protocol> Protocols() {
  web::Headers uzum;
  uzum.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));
  auto ckassa = [](const std::string& url, const std::string& params) {
    // Each call's 100 s bound outlasts the longest hold (44 s), so the client does not give up
    // before the portal answers.
    return faults::Call("POST", url + "/customer_api/callbacks/osmp/ckassa", {}, osmptest::CKassaBody(params), 100s);
  };
  auto soap = [](const std::string& url, const std::string& operation, const std::string& inner) {
    const std::string body = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                             "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:" + operation +
                             "><password>s3cret</password><username>merchant</username>" + inner + "</uws:" +
                             operation + "></soapenv:Body></soapenv:Envelope>";
    return faults::Call("POST", url + "/customer_api/callbacks/osmp/payme", {}, body, 100s);
  };
  return {
      {"Uzum reverse",
       [uzum](const std::string& url, const std::string& txn, int64_t account) {
         // Create and reverse carry the same Basic credentials. The reverse names the payment only
         // by transId.
         return faults::Call("POST", url + "/customer_api/callbacks/osmp/uzumbankuz/create", uzum,
                             R"({"serviceId":1,"timestamp":1765846000000,"transId":")" + txn +
                                 R"(","params":{"account":)" + std::to_string(account) + R"(},"amount":10000})",
                             100s);
       },
       [uzum](const std::string& url, const std::string& txn) {
         return faults::Call("POST", url + "/customer_api/callbacks/osmp/uzumbankuz/reverse", uzum,
                             R"({"serviceId":1,"timestamp":1765846000000,"transId":")" + txn + R"("})", 100s);
       },
       [](const faults::Timed& a) { return a.status == 200 && Has(a, R"("status":"CREATED")"); },
       [](const faults::Timed& a) { return a.status == 200 && Has(a, R"("status":"REVERSED")"); }, "UzumBankUZ:"},
      {"Cyberplat cancel",
       [](const std::string& url, const std::string& txn, int64_t account) {
         return faults::Call("GET", url + "/customer_api/callbacks/osmp/cyberplat?action=payment&receipt=" + txn +
                                        "&amount=100&number=" + std::to_string(account),
                             {}, "", 100s);
       },
       [](const std::string& url, const std::string& txn) {
         // Pay and cancel share one success check, <code>0</code>, so each answer is judged only
         // by which call it came from.
         return faults::Call("GET", url + "/customer_api/callbacks/osmp/cyberplat?action=cancel&receipt=" + txn, {},
                             "", 100s);
       },
       [](const faults::Timed& a) { return Has(a, "<code>0</code>"); },
       [](const faults::Timed& a) { return Has(a, "<code>0</code>"); }, "Cyberplat:"},
      {"CKassa revoke",
       [ckassa](const std::string& url, const std::string& txn, int64_t account) {
         return ckassa(url, "<act>2</act><account>" + std::to_string(account) +
                                "</account><pay_amount>10000</pay_amount><pay_id>" + txn + "</pay_id>");
       },
       [ckassa](const std::string& url, const std::string& txn) {
         return ckassa(url, "<act>8</act><pay_id>" + txn + "</pay_id>");
       },
       [](const faults::Timed& a) { return Has(a, "<err_code>0</err_code><err_text>Success payment</err_text>"); },
       [](const faults::Timed& a) { return Has(a, "<err_code>0</err_code><err_text>OK</err_text>"); }, "CKassa:"},
      {"SOAP cancel",
       [soap](const std::string& url, const std::string& txn, int64_t account) {
         return soap(url, "PerformTransactionArguments",
                     "<amount>10000</amount><parameters><paramKey>clientid</paramKey><paramValue>" +
                         std::to_string(account) + "</paramValue></parameters><transactionId>" + txn +
                         "</transactionId><transactionTime>2024-03-01T12:00:00+05:00</transactionTime>");
       },
       [soap](const std::string& url, const std::string& txn) {
         return soap(url, "CancelTransactionArguments", "<transactionId>" + txn + "</transactionId>");
       },
       [](const faults::Timed& a) { return Has(a, "<errorMsg>Success</errorMsg><status>0</status>"); },
       [](const faults::Timed& a) {
         // A cancel counts only when the answer has both status 0 and transactionState 2.
         return Has(a, "<status>0</status>") && Has(a, "<transactionState>2</transactionState>");
       },
       "Payme:"},
  };
}

// How long the cancel waits for its pay: the core books the pay `core` after it arrives, and the
// partner cancels `sent` after its pay (its request's own bound is 30 s).
struct Wait {
  std::chrono::seconds waits, core, sent;
};
// The cancel waits core minus sent: 37−12 = 25 s, 40−7 = 33 s and 44−5 = 39 s. Against its own 30
// s bound, the first wait ends within it and the other two run past it.
constexpr Wait kWaits[] = {{25s, 37s, 12s}, {33s, 40s, 7s}, {39s, 44s, 5s}};

struct Cell {
  const Protocol* protocol;
  Wait wait;
  int64_t account;
  std::string txn;
  faults::Portal* portal;
  std::future<faults::Timed> pay, cancel;
  // Names the cell in SCOPED_TRACE and in the failure messages.
  std::string trace() const {
    return std::string(protocol->name) + " after " + std::to_string(wait.waits.count()) + " s";
  }
};

class StepAfterWait : public testsupport::DbTest {};

TEST_F(StepAfterWait, ACancelHandedItsBookedPaymentAfterAWaitTakesItBack) {
  const support::SystemParams common = {{"Authorization type", "Account ID"},
                                        {"Internal currency ID", "643"},
                                        {"Payment method ID", "11"},
                                        {"Turn on inet after payment(1,0)", "1"}};
  // Appends one system's own settings to a copy of the shared ones, leaving common unchanged.
  auto with = [&](support::SystemParams more) {
    auto all = common;
    for (auto& p : more) all.push_back(std::move(p));
    return all;
  };
  // The system names match the txnPrefix of each Protocol.
  DelayingCore core(faults::SystemListJson(
      {{"UzumBankUZ", osmptest::UzumCreate().settings},
       {"Cyberplat", with({{"Payment fees(Percent)", "0"}})},
       {"CKassa", with({{"Password", "ckpass"}, {"Payment fees(Percent)", "0"}})},
       {"Payme", with({{"Login", "merchant"}, {"Password", "s3cret"}})}}));
  const auto& c = tdb().Config();
  const faults::DbAddress db{c.Host, c.Port, c.Username, c.Password, c.Name};
  // Two portals, so that the terminal family's 16 workers hold every pay and cancel of each at once.
  faults::Portal first(db, core.port()), second(db, core.port());
  {
    // The two portals start side by side. If second's ASSERT fails and returns, the std::async
    // future's destructor still waits for first.Start to end.
    auto a = std::async(std::launch::async, [&] { return first.Start(); });
    ASSERT_TRUE(second.Start());
    ASSERT_TRUE(a.get());
  }

  const std::vector<Protocol> protocols = Protocols();
  std::vector<Cell> cells;
  // Twelve accounts, 9400 to 9411: one for each protocol and row of kWaits. Each has a user with
  // the same id.
  int64_t account = 9400;
  for (size_t p = 0; p < protocols.size(); ++p) {
    for (const Wait& w : kWaits) {
      const std::string id = std::to_string(account);
      tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (" + id + ", '')");
      tdb().Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (" + id + ", 'payer" + id + "', " +
                 id + ", 'Payer')");
      tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (" + id + ", " + id + ")");
      core.Delay(account, w.core);
      // Uzum and Cyberplat go to the first portal, CKassa and SOAP to the second. Each portal then
      // holds six pays and six cancels, within its 16 workers. &protocols[p] stays valid because
      // protocols does not change afterwards.
      cells.push_back({&protocols[p], w, account, "waited-" + id, p < 2 ? &first : &second, {}, {}});
      ++account;
    }
  }

  // Every pay at once; each partner gives up on its pay and cancels it at its own moment.
  const auto start = Clock::now();
  // The tasks keep references to their cells, so cells must not grow once this loop has begun.
  for (Cell& cell : cells) {
    cell.pay = std::async(std::launch::async, [&cell] {
      return cell.protocol->pay(cell.portal->url(), cell.txn, cell.account);
    });
    cell.cancel = std::async(std::launch::async, [&cell, &core, start] {
      // Its pay is at the core by then: the cancel comes behind it.
      EXPECT_TRUE(core.WaitArrived(cell.account)) << cell.trace();
      // sent is counted from start, not from the pay's arrival. If arrival came later than that,
      // sleep_until returns at once and the cancel goes out right away.
      std::this_thread::sleep_until(start + cell.wait.sent);
      return cell.protocol->cancel(cell.portal->url(), cell.txn);
    });
  }

  for (Cell& cell : cells) {
    SCOPED_TRACE(cell.trace());
    // The pay's answer is taken before the cancel's. Both get() calls block until their call has
    // answered.
    const faults::Timed pay = cell.pay.get();
    EXPECT_TRUE(cell.protocol->paid(pay)) << pay.status << " " << pay.body;
    const faults::Timed cancel = cell.cancel.get();
    EXPECT_TRUE(cell.protocol->cancelled(cancel)) << cancel.status << " " << cancel.body;
    // It waited for its pay as long as the row says (the hand-over, not an early answer).
    EXPECT_GE(cancel.took, cell.wait.waits - 3s);
    // Exactly one booking and one reversal per account: the cancel neither books again nor
    // reverses twice.
    EXPECT_EQ(core.Bookings(cell.account), 1);
    EXPECT_EQ(core.Reversals(cell.account), 1);
    // The row is found by the protocol's prefix plus the cell's txn.
    EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE transaction_id = '" + cell.protocol->txnPrefix +
                           cell.txn + "'"),
              std::optional<std::string>("3"));
  }
  // Both portals' output is printed only when something failed.
  if (HasFailure()) ADD_FAILURE() << first.Output() << second.Output();
}

}  // namespace

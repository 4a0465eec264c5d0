// The acquirers' return addresses: whatever happens the browser is sent on to the portal; only a
// waiting order of the route's own acquirer is asked about and its new state stored.
#include <gtest/gtest.h>

#include "acquirers/fixture.h"

namespace {

using namespace acqtest;
using support::Reply;
using Handler = void (*)(web::ResponseWriter&, web::Request&);

// One return address under test: its handler, the path segment after /customer_api/callbacks/ that
// Back appends, and the query parameter that carries the order id on that route.
struct Route {
  const char* name;
  Handler handler;
  const char* param;
};
// Tests pick routes by index (0 is alfabank, 4 tinkoff, 5 webmoney, 7 yookassav3), so reordering
// this list changes which route those cases exercise. Paystack alone takes the order id from
// "reference".
const std::vector<Route> kRoutes = {
    {"alfabank", callbacks::Alfabank, "OrderId"},     {"bspb", callbacks::BSPB, "OrderId"},
    {"psbank", callbacks::PSBank, "OrderId"},         {"pscb", callbacks::PSCB, "OrderId"},
    {"tinkoff", callbacks::Tinkoff, "OrderId"},       {"webmoney", callbacks::Webmoney, "OrderId"},
    {"yandex", callbacks::Yandex, "OrderId"},         {"yookassav3", callbacks::YouKassaV3, "OrderId"},
    {"paystack", callbacks::Paystack, "reference"},
};

class ReturnsTest : public AcqTest {
 protected:
  // Builds a request from a loopback peer whose path is the route plus `query`, which is either
  // empty or starts with "?". It calls the handler directly and hands back the writer so status,
  // headers and body can be checked.
  web::ResponseWriter Back(Handler h, const std::string& route, const std::string& query,
                           const std::string& method = "GET", const std::string& body = "") {
    web::Request r(method, "/customer_api/callbacks/" + route + query, {}, body, "127.0.0.1:40000");
    web::ResponseWriter w;
    h(w, r);
    return w;
  }
  // Reads the order's state and modified as "state:modified", with NULL spelled out so a NULL
  // column differs from a missing row. A missing row gives "" through value_or.
  std::string Stored(int64_t id) {
    return tdb().Scalar("SELECT CONCAT(IFNULL(state, 'NULL'), ':', IFNULL(modified, 'NULL')) FROM payment_orders "
                        "WHERE id = " + std::to_string(id)).value_or("");
  }
};

TEST_F(ReturnsTest, EveryAnswerIsTheRedirect) {
  int64_t tinkoff = AddOrder(42, 100, "Tinkoff:700", 2, "Tinkoff", 60, kTinkoffID);
  int64_t paid = AddOrder(42, 100, "Tinkoff:701", 1, "Tinkoff", 60, kTinkoffID);
  // This order is created waiting and then has its state set to NULL, so the route meets a row
  // whose state cannot be read as a number.
  int64_t nullState = AddOrder(42, 100, "alfa-9", 2, "alfabank", 60, kAlfaID);
  tdb().Exec("UPDATE payment_orders SET state = NULL WHERE id = " + std::to_string(nullState));
  struct Case {
    const char* what;
    Route route;
    std::string query;
    const char* method = "GET";
  };
  std::vector<Case> cases;
  // Two cases per route, without the parameter and with it empty, so all nine routes give 18 cases
  // before the specific ones below.
  for (const Route& r : kRoutes) {
    cases.push_back({"no parameter", r, ""});
    cases.push_back({"empty parameter", r, std::string("?") + r.param + "="});
  }
  // Copies by index: entry 0 is the alfabank route and entry 4 the tinkoff route.
  const Route alfa = kRoutes[0], tk = kRoutes[4];
  // A Tinkoff order id sent to the alfabank route: the order exists and waits, but belongs to
  // another acquirer.
  cases.push_back({"another acquirer's order", alfa, "?OrderId=" + std::to_string(tinkoff)});
  cases.push_back({"not a number", tk, "?OrderId=abc"});
  cases.push_back({"no such order", tk, "?OrderId=99999"});
  cases.push_back({"paid order", tk, "?OrderId=" + std::to_string(paid)});
  cases.push_back({"order without state", alfa, "?OrderId=" + std::to_string(nullState)});
  // Every case's body carries the waiting Tinkoff order's id, but only this POST case leaves the
  // query empty. The redirect with no bank request shows that an id in the form body is not read.
  cases.push_back({"id only in the form body", tk, "", "POST"});
  // Snapshot of the three rows, compared after all cases to show that no case wrote state or
  // modified.
  const std::string before = Stored(tinkoff) + Stored(paid) + Stored(nullState);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route.name) + ": " + c.what);
    auto w = Back(c.route.handler, c.route.name, c.query, c.method, "OrderId=" + std::to_string(tinkoff));
    EXPECT_EQ(w.Status(), 303);
    EXPECT_EQ(w.FinalHeaders().Get("Location"), "https://portal.example/");
    EXPECT_EQ(w.Body(), "");
  }
  // Across every case the bank is never asked, since none names a waiting order of the route's own
  // acquirer.
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(Stored(tinkoff) + Stored(paid) + Stored(nullState), before);
}

TEST_F(ReturnsTest, WaitingOrderIsSettledAtOnce) {
  struct Case {
    const char* what;
    Route route;
    const char* orderName;
    int64_t settingsID;
    int64_t state;  // stored before
    Reply bank;
    const char* after;  // state after
    bool touched;       // the order was written
  };
  const Route alfa = kRoutes[0], tk = kRoutes[4], wm = kRoutes[5], yoo = kRoutes[7];
  std::vector<Case> cases = {
      {"paid", alfa, "alfabank", kAlfaID, 2, Reply::Json(R"({"errorCode":"0","orderStatus":2})"), "1", true},
      {"declined", tk, "Tinkoff", kTinkoffID, 2, Reply::Json(R"({"Status":"REJECTED"})"), "0", true},
      {"still open", tk, "Tinkoff", kTinkoffID, 2, Reply::Json(R"({"Status":"AUTHORIZED"})"), "2", false},
      {"cancelled by a terminal is open", wm, "webmoney", kWmID, 3,
       Reply::Xml("<merchant.response><retval>0</retval></merchant.response>"), "1", true},
      {"v3 never stores waiting", yoo, "YooKassaV3", kYooID, 2, Reply::Json(R"({"status":"pending"})"), "2", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty payment_orders table, no recorded bank requests and exactly
    // one queued reply, so the count of 1 below is this case's own request.
    tdb().Truncate({"payment_orders"});
    bank_.ClearRequests();
    bank_.Enqueue(c.bank);
    int64_t id = AddOrder(42, 100, "tx-1", c.state, c.orderName, 60, c.settingsID);
    // The id goes in the route's own parameter, so the handler finds its own waiting order.
    auto w = Back(c.route.handler, c.route.name, std::string("?") + c.route.param + "=" + std::to_string(id));
    EXPECT_EQ(w.Status(), 303);
    EXPECT_EQ(bank_.count(), 1u);
    EXPECT_EQ(OrderField(id, "state"), c.after);
    // Written means modified is neither NULL nor "0". "Still open" (AUTHORIZED) and the v3
    // "pending" reply keep state 2 and leave the row unwritten. The webmoney order stored as 3
    // comes out as "1".
    EXPECT_EQ(OrderField(id, "modified") != "NULL" && OrderField(id, "modified") != "0", c.touched);
  }
}

}  // namespace

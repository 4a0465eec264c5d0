// Tariff offers, the tariff switch and the customer's service links.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <optional>

#include "api/http/tariffs.h"
#include "selfservice/fixture.h"

namespace {

using namespace selfservice;

class TariffsTest : public SelfServiceTest {
 protected:
  // Tariff `id` opened to the switch of each of `groups`.
  void Offer(int64_t id, const std::vector<int64_t>& groups) {
    tdb().Exec("INSERT INTO tariffs (id, name, comments) VALUES (" + N(id) + ", 'T" + N(id) + "', 'c')");
    for (int64_t g : groups) {
      tdb().Exec("INSERT INTO switch_tariff_settings (group_id, is_enabled) VALUES (" + N(g) + ", 1)");
      // LAST_INSERT_ID() is the settings row inserted just above, so nothing may be inserted
      // between the two; each group gets its own settings row.
      tdb().Exec("INSERT INTO switch_tariff_data (switch_tariff_settings_id, tariff_id) VALUES (LAST_INSERT_ID(), " +
                 N(id) + ")");
    }
  }
  // "id/group_id" of each offer in the answer.
  static std::vector<std::string> Offers(const web::ResponseWriter& w) {
    std::vector<std::string> out;
    auto v = boost::json::parse(w.Body());
    // An empty offer list arrives as the JSON literal null, which as_array would reject with an
    // exception.
    if (v.is_null()) return out;
    for (const auto& t : v.as_array())
      out.push_back(std::to_string(t.at("id").as_int64()) + "/" + std::to_string(t.at("group_id").as_int64()));
    return out;
  }
};

TEST_F(TariffsTest, OffersComeGroupByGroupWithGroupZeroLast) {
  AddCustomer(10, {{100}}, {3, 5});
  AddCustomer(20, {{200}});
  auto none = Call(http::GetTariffs, Session(10), "/customer_api/auth/tariffs");
  EXPECT_EQ(none.Status(), 200);
  EXPECT_EQ(none.Body(), "null\n");

  Offer(1, {0, 5});
  Offer(2, {3});
  Offer(4, {7});
  // Customer 10 sees tariff 2 through group 3, then tariff 1 through group 5 and again through
  // group 0, which every customer gets and which comes last; tariff 4, only in group 7, is left
  // out.
  EXPECT_EQ(Offers(Call(http::GetTariffs, Session(10), "/x")), (std::vector<std::string>{"2/3", "1/5", "1/0"}));
  EXPECT_EQ(Offers(Call(http::GetTariffs, Session(20), "/x")), (std::vector<std::string>{"1/0"}));
  auto w = Call(http::GetTariffs, Session(20), "/x");
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  // The body is compared as text, so cost must stay the string "0" and the fields must keep this
  // order.
  EXPECT_EQ(w.Body(), "[{\"id\":1,\"name\":\"T1\",\"comments\":\"c\",\"cost\":\"0\",\"group_id\":0}]\n");
}

TEST_F(TariffsTest, TariffChangeGoesToTheCore) {
  AddCustomer(10, {{100}});
  tdb().Exec("INSERT INTO tariffs (id, name) VALUES (1, 'T1')");
  tdb().Exec("INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id) VALUES (78, 100, 1, 1)");
  auto w = Call(http::PostTariffs, Session(10), "/x",
                R"({"account_id":100,"next_tariff_id":56,"tariff_link_id":78,"user_id":1})", "POST");
  EXPECT_EQ(w.Body(), kOK);
  EXPECT_EQ(core_.last().path, "/customer/tarifflinks");
  // The session's customer 10 replaces the user_id 1 the client sent.
  EXPECT_EQ(core_.last().body, R"({"user_id":10,"account_id":100,"next_tariff_id":56,"tariff_link_id":78})");

  core_.Enqueue(Reply::Json(R"({"error":"Tariff is not allowed"})", 400));
  // A body with only account_id still reaches the core, whose 400 and message come back wrapped by
  // Err.
  auto refused = Call(http::PostTariffs, Session(10), "/x", R"({"account_id":100})", "POST");
  EXPECT_EQ(refused.Status(), 400);
  EXPECT_EQ(refused.Body(), Err("Tariff is not allowed"));

  core_.ClearRequests();
  // Malformed JSON ends with an empty body before any core request.
  EXPECT_EQ(Call(http::PostTariffs, Session(10), "/x", "{", "POST").Body(), "");
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(TariffsTest, ShapingOfTheCustomersLiveLinksOnly) {
  AddCustomer(10, {{100}});
  AddCustomer(20, {{200}});
  // Link 70 is customer 10's live link, 71 is theirs but deleted, and 80 is customer 20's.
  tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id, is_deleted) VALUES "
             "(70, 10, 100, 1, 0), (71, 10, 100, 1, 1), (80, 20, 200, 1, 0)");
  // The explicit length keeps the embedded NUL and the byte after it, which the C-string
  // constructor would drop, so the check shows the core's body passes through byte for byte.
  const std::string shaping = std::string("{\"rate\":\"<1M>\"}\0\xff", 17);
  struct Case {
    std::string query;
    std::optional<Reply> core;
    int status;
    std::string body;
  } cases[] = {
      {"", std::nullopt, 400, Err("Not found slink_id in request")},
      {"?slink_id=80", std::nullopt, 400, Err("User has not slink 80")},
      {"?slink_id=71", std::nullopt, 400, Err("User has not slink 71")},
      {"?slink_id=70", Reply::Text(shaping), 200, shaping},
      {"?slink_id=70", Reply::Text("no", 403), 400, Err("Response status code from core isnt 200")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    core_.ClearRequests();
    if (c.core) core_.Enqueue(*c.core);
    auto w = Call(http::SlinkShaping, Session(10), "/x" + c.query);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    // A core answer other than 200 becomes 400 with a fixed message; only a 200 body is passed on.
    if (c.core) {
      ASSERT_EQ(core_.count(), 1u);
      EXPECT_EQ(core_.last().target, "/users/servicelinks/slink_shaping?slink_id=70");
    } else {
      EXPECT_EQ(core_.count(), 0u);
    }
  }
}

TEST_F(TariffsTest, IpTrafficCredentials) {
  AddCustomer(10, {{100}});
  EXPECT_EQ(Call(http::SlinksIPtraffic, Session(10), "/x").Body(), "[]\n");
  tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (70, 10, 100, 1)");
  tdb().Exec("INSERT INTO iptraffic_service_links (id, ip_group_id) VALUES (70, 5)");
  tdb().Exec("INSERT INTO ip_groups (ip_group_id, uname, upass) VALUES (5, 'ppp10', 's&cret')");
  EXPECT_EQ(Call(http::SlinksIPtraffic, Session(10), "/x").Body(),
            "[{\"slink_id\":70,\"login\":\"ppp10\",\"password\":\"s\\u0026cret\"}]\n");
}

}  // namespace

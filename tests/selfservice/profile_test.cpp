// Profile, services, required payment and the SIR service.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/http/profile.h"
#include "selfservice/fixture.h"

namespace {

using namespace selfservice;

class ProfileTest : public SelfServiceTest {
 protected:
  // A periodic service link on `account` with a discount period, as the profile lists them.
  void AddPeriodicService(int64_t link, int64_t uid, int64_t account, double cost, const std::string& coef) {
    // One id serves the service, its data, the link, the discount period and the periodic link.
    // The coefficient goes in as SQL text.
    tdb().Exec("INSERT INTO services_data (id, service_name) VALUES (" + N(link) + ", 'Service " + N(link) + "')");
    tdb().Exec("INSERT INTO periodic_services_data (id, cost) VALUES (" + N(link) + ", " + N(cost) + ")");
    tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (" + N(link) + ", " + N(uid) +
               ", " + N(account) + ", " + N(link) + ")");
    tdb().Exec("INSERT INTO discount_periods (id, start_date, end_date) VALUES (" + N(link) + ", 1000, 2000)");
    tdb().Exec("INSERT INTO periodic_service_links (id, cost_coef, discount_period_id) VALUES (" + N(link) + ", " +
               coef + ", " + N(link) + ")");
  }
  // Parses the body and takes it as an object; a body that is not a JSON object throws.
  static boost::json::object Object(const web::ResponseWriter& w) {
    auto v = boost::json::parse(w.Body());
    return v.as_object();
  }
};

// Sums over two accounts, floored to hundredths from the decimal value.
TEST_F(ProfileTest, SumsOfTwoAccountsFloorToHundredths) {
  struct Case {
    const char* what;
    // Rows hold id, balance, credit and a last flag, as the sums in the cases show; the ids are
    // set in the loop.
    AccountRow a, b;
    double cost, month;  // one service on the first account, coefficient 2
    // Worked: 10.005 + 0.004 = 10.009 floors to 10.0, and 0.1 + 0.2 gives exactly 0.3. −10.005
    // floors to −10.01, and 0.145 × 2 = 0.29 stays 0.29.
    double balance, credit;
    // True only where both rows' last member is 1, as the four cases show.
    bool active;
  } cases[] = {
      {"third decimals", {0, 10.005, 0.1, 1}, {0, 0.004, 0.2, 1}, 0, 0, 10.0, 0.3, true},
      {"0.29 stays 0.29", {0, 0.29, 0.29, 1}, {0, 0, 0, 1}, 0.145, 0.29, 0.29, 0.29, true},
      {"negative third decimal", {0, -10.005, 0, 1}, {0, 0, 0, 0}, 0.55, 1.1, -10.01, 0, false},
      {"1.1", {0, 1.1, 0, 0}, {0, 0, 1.1, 1}, 0.6, 1.2, 1.1, 1.1, false},
  };
  // Each case uses a new customer 10, 11, … with accounts uid×10 and uid×10+1 and link uid, so
  // rows left by earlier cases do not collide.
  int64_t uid = 10;
  // Taken by value so the account ids can be filled in.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    c.a.id = uid * 10;
    c.b.id = uid * 10 + 1;
    AddCustomer(uid, {c.a, c.b});
    if (c.cost != 0) AddPeriodicService(uid, uid, c.a.id, c.cost, "2");
    auto w = Call(http::GetProfile, Session(uid), "/customer_api/auth/profile");
    ASSERT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    auto o = Object(w);
    EXPECT_EQ(o.at("balance").to_number<double>(), c.balance);
    EXPECT_EQ(o.at("credit").to_number<double>(), c.credit);
    EXPECT_EQ(o.at("payment_in_month").to_number<double>(), c.month);
    EXPECT_EQ(o.at("is_active").as_bool(), c.active);
    ++uid;
  }
}

// Member order, no password anywhere, nested accounts with services and tariffs, groups and the
// session's keep-alive flag.
TEST_F(ProfileTest, AnswerHasTheProfileMembersInOrderAndNoPassword) {
  AddCustomer(10, {{100, 12.5, 0, 1}}, {4});
  AddPeriodicService(500, 10, 100, 300, "0.5");
  tdb().Exec("INSERT INTO tariffs (id, name) VALUES (1, 'Basic'), (2, 'Next')");
  tdb().Exec("INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id) VALUES (60, 100, 1, 2)");
  auto session = std::make_shared<domain::User>(*Session(10));
  // A copy of the session with the keep-alive flag set; the answer reports that flag from the
  // session.
  session->IsSendKeepAlive = true;

  auto w = Call(http::GetProfile, session, "/customer_api/auth/profile");
  ASSERT_EQ(w.Status(), 200);
  // Neither the password member nor the stored password's value may appear anywhere in the body.
  EXPECT_EQ(w.Body().find("\"password\""), std::string::npos) << w.Body();
  EXPECT_EQ(w.Body().find("pw10"), std::string::npos) << w.Body();
  auto o = Object(w);
  std::vector<std::string> keys;
  // boost::json keeps insertion order, so the key list shows the order the handler wrote the
  // members.
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "basic_account", "login", "full_name", "mobile_telephone",
                                            "actual_address", "is_active", "balance", "credit", "payment_in_month",
                                            "tariffs", "accounts", "groups", "encrypted", "email", "is_juridical",
                                            "is_send_keep_alive", "HotspotLogin"}));
  EXPECT_EQ(boost::json::serialize(o.at("tariffs")),
            R"([{"id":1,"name":"Basic","next_tariff_name":"Next","tariff_link_id":60,"account_id":100}])");
  // Cost 300 with coefficient 0.5 gives 150 a month.
  EXPECT_EQ(o.at("payment_in_month").to_number<double>(), 150);
  EXPECT_EQ(boost::json::serialize(o.at("groups")), "[4]");
  EXPECT_TRUE(o.at("is_send_keep_alive").as_bool());
  EXPECT_EQ(o.at("HotspotLogin").as_string(), "");
  const auto& account = o.at("accounts").as_array().at(0).as_object();
  EXPECT_EQ(account.at("services").as_array().at(0).at("id").as_int64(), 500);
  EXPECT_EQ(account.at("tariffs").as_array().at(0).at("tariff_link_id").as_int64(), 60);
}

TEST_F(ProfileTest, CustomerWithoutAccountsIsActiveAndUnknownCustomerGetsNothing) {
  // A customer with no accounts counts as active, with null lists and a zero balance.
  AddCustomer(10, {});
  auto w = Call(http::GetProfile, Session(10), "/customer_api/auth/profile");
  auto o = Object(w);
  EXPECT_TRUE(o.at("is_active").as_bool());
  EXPECT_TRUE(o.at("accounts").is_null());
  EXPECT_TRUE(o.at("tariffs").is_null());
  EXPECT_EQ(o.at("balance").to_number<double>(), 0);

  // An id with no user row answers 200 with an empty body.
  auto ghost = std::make_shared<domain::User>();
  ghost->ID = 999;
  auto none = Call(http::GetProfile, ghost, "/customer_api/auth/profile");
  EXPECT_EQ(none.Status(), 200);
  EXPECT_EQ(none.Body(), "");
}

// The turbo members are objects with "Valid" false where the database held NULL.
TEST_F(ProfileTest, ServicesWriteNullableMembersBothWays) {
  AddCustomer(10, {{100}});
  // With no service links the list is null, not an empty array.
  EXPECT_EQ(Call(http::GetServices, Session(10), "/customer_api/auth/services").Body(), "null\n");

  tdb().Exec("INSERT INTO services_data (id, service_name, service_type) VALUES (7, 'Fast', 3), (8, 'TV', 1)");
  tdb().Exec("INSERT INTO periodic_services_data (id, cost) VALUES (7, 100), (8, 50)");
  tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (70, 10, 100, 7), "
             "(80, 10, 100, 8)");
  // Link 70's service 7 has turbo settings 3 with outgoing_rate NULL; link 80's service 8 has
  // none.
  tdb().Exec("INSERT INTO once_service_data (id, cost) VALUES (9, 2.5)");
  tdb().Exec("INSERT INTO turbo_mode_settings (id, iptraf_service_id, once_service_id, name, duration, "
             "incoming_limit, outgoing_limit, incoming_rate, outgoing_rate) VALUES (3, 7, 9, 'Boost', 3600, 1, 2, 3, "
             "NULL)");
  auto w = Call(http::GetServices, Session(10), "/customer_api/auth/services");
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  auto list = boost::json::parse(w.Body()).as_array();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& s : list) {
    const auto& o = s.as_object();
    if (o.at("id").as_int64() == 70) {
      // Nullable members are written as objects holding the value and a Valid flag; a NULL column
      // gives the zero value and false.
      EXPECT_EQ(boost::json::serialize(o.at("turbo_id")), R"({"Int64":3,"Valid":true})");
      EXPECT_EQ(boost::json::serialize(o.at("turbo_name")), R"({"String":"Boost","Valid":true})");
      EXPECT_EQ(boost::json::serialize(o.at("turbo_outgoing_rate")), R"({"Int64":0,"Valid":false})");
    } else {
      EXPECT_EQ(boost::json::serialize(o.at("turbo_id")), R"({"Int64":0,"Valid":false})");
      EXPECT_EQ(boost::json::serialize(o.at("turbo_cost")), R"({"Float64":0,"Valid":false})");
    }
  }
}

// Parameter errors and a foreign account are refused before the core. The core's amount is rounded
// up to hundredths, so 150.001 becomes 150.01 while 1.1 stays 1.1.
TEST_F(ProfileTest, RequiredPaymentOfOwnAccountsOnlyRoundedUp) {
  AddCustomer(10, {{100}, {101}});
  AddCustomer(20, {{200}});
  struct Case {
    std::string query;
    std::string core;  // "" : the core must not be asked
    int status;
    std::string body;
  } cases[] = {
      {"", "", 400, Err("URL param account_id not found")},
      {"?account_id=", "", 400, Err("URL param account_id not found")},
      {"?account_id=1x", "", 400, Err("strconv.Atoi: parsing \\\"1x\\\": invalid syntax")},
      {"?account_id=200", "", 400, Err("Account does not belong to customer")},
      {"?account_id=101", R"({"required_payment":150.001})", 200, "{\"required_payment\":150.01}\n"},
      {"?account_id=101", R"({"required_payment":1.1})", 200, "{\"required_payment\":1.1}\n"},
      {"?account_id=100", "!500", 200, "{\"required_payment\":0}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    core_.ClearRequests();
    // "!500" marks the case where the core fails; the handler then answers 200 with a required
    // payment of 0.
    if (c.core == "!500") core_.Enqueue(Reply::Html500());
    else if (!c.core.empty()) core_.Enqueue(Reply::Json(c.core));
    auto w = Call(http::GetRequiredPayment, Session(10), "/customer_api/auth/requiredpayment" + c.query);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_FALSE(w.Header().Has("Content-Type"));
    if (c.core.empty()) {
      EXPECT_EQ(core_.count(), 0u);
    } else {
      ASSERT_EQ(core_.count(), 1u);
      // The query is passed on as it came.
      EXPECT_EQ(core_.last().target, "/customer/required_payment" + c.query);
    }
  }
}

// The answer is 1 only with the switch on ("1" or "yes"), a numeric service id and no link of that
// service. A missing switch, "0", a missing id, "five" or an existing link all give 0.
TEST_F(ProfileTest, SirServiceAllowedOnlyWhenOnAndNotLinked) {
  AddCustomer(10, {{100}});
  struct Case {
    const char* enabled;  // nullptr: no setting
    const char* serviceID;
    bool linked;
    const char* answer;
  } cases[] = {
      {nullptr, "5", false, "0"}, {"0", "5", false, "0"},  {"1", nullptr, false, "0"}, {"1", "five", false, "0"},
      {"1", "5", true, "0"},      {"1", "5", false, "1"},  {"yes", "5", false, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enabled ? c.enabled : "-") + "/" + (c.serviceID ? c.serviceID : "-"));
    // Settings and links are cleared per case, so the linked case's row does not stay.
    tdb().Truncate({"kelm5_settings", "service_links"});
    if (c.enabled) Setting("sir_is_enabled", c.enabled);
    if (c.serviceID) Setting("sir_service_id", c.serviceID);
    if (c.linked) tdb().Exec("INSERT INTO service_links (user_id, account_id, service_id) VALUES (10, 100, 5)");
    auto w = Call(http::GetSIRConnectService, Session(10), "/customer_api/auth/is_allowed_sir_connect_service");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), c.answer);
  }
}

TEST_F(ProfileTest, SirConnectAsksTheCoreForTheBasicAccount) {
  AddCustomer(10, {{100}, {101}});
  // With accounts 100 and 101, the request names 100, the basic account.
  auto ok = Call(http::PostSIRConnectService, Session(10), "/x", "", "POST");
  EXPECT_EQ(ok.Body(), kOK);
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(core_.last().method, "POST");
  EXPECT_EQ(core_.last().path, "/customer/connect_sir_service");
  EXPECT_EQ(core_.last().body, R"({"account_id":100})");

  // A 409 from the core becomes a 400 with a fixed message, and the core's text goes only to the
  // log.
  core_.Enqueue(Reply::Json(R"({"error":"already connected"})", 409));
  apitest::LogCapture log;
  auto refused = Call(http::PostSIRConnectService, Session(10), "/x", "", "POST");
  EXPECT_EQ(refused.Status(), 400);
  EXPECT_EQ(refused.Body(), Err("Failed activate socially significant resources service"));
  EXPECT_EQ(log.With("Failed activate socially significant resources service: already connected").size(), 1u);
}

}  // namespace

// The built portal against registrations and guesses aimed at customers whose login is a phone
// number: registering the number, however spelt, never takes the hotspot login from the
// customer whose link it is, a customer is let in from home at the captive password routes
// whichever of its keys (the login as stored, the number's digits) others spent, and a
// registration of a customer's number holds none of the customer's password.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "support/standin.h"

namespace {

using namespace std::chrono_literals;

// A billing core that hands over the payment-system list and answers every other call with a
// customer's id; it keeps what it was sent.
class HotspotCore {
 public:
  HotspotCore() {
    standin_.SetHandler([](web::ResponseWriter& w, web::Request& r) {
      if (r.Path() == "/api/settings/payment_systems") {
        w.Write(faults::SystemListJson({{"QIWI", osmptest::QiwiParams()}}));
        return;
      }
      w.Write(R"({"user_id":61})");
    });
  }
  uint16_t port() const { return standin_.port(); }
  // The calls other than the payment-system list received so far.
  std::vector<support::Recorded> HotspotCalls() const {
    std::vector<support::Recorded> out;
    for (auto& r : standin_.requests())
      if (r.path != "/api/settings/payment_systems") out.push_back(r);
    return out;
  }

 private:
  support::StandIn standin_;
};

class NumberLogins : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    gateway_.SetDefault(support::Reply::Json(R"({"id":1,"cnt":1})"));
    const auto& c = tdb().Config();
    portal_ = std::make_unique<faults::Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                               core_.port());
    portal_->SmsGateway(gateway_.url());
    portal_->Set("is_login_via_login", "yes");
    portal_->Set("is_login_via_hotspot", "yes");
    ASSERT_TRUE(portal_->Start());
  }

  // A request from `address` (X-Real-Ip, as the README's nginx sets it).
  web::HttpClient::Response Ask(const std::string& method, const std::string& path, const std::string& body,
                                const std::string& address) {
    web::HttpClient client(faults::PartnerClientOptions());
    web::Headers h;
    h.Set("X-Real-Ip", address);
    auto res = client.Do(method, portal_->url() + "/customer_api" + path, h, body);
    EXPECT_TRUE(res.has_value()) << path << " " << body;
    return res ? *res : web::HttpClient::Response{};
  }

  web::HttpClient::Response Mikrotik(const std::string& login, const std::string& password,
                                     const std::string& address) {
    return Ask("POST", "/captive_portal/mikrotik/login",
               R"({"login":")" + login + R"(","password":")" + password + R"(","ip_address":"10.0.0.1"})", address);
  }

  web::HttpClient::Response Register(const std::string& phone, const std::string& address) {
    return Ask("POST", "/captive_portal/mikrotik/register", R"({"phone":")" + phone + R"(","tariff_data_id":1})",
               address);
  }

  void AddHotspotLink(int id, const std::string& login, const std::string& password) {
    const std::string n = std::to_string(id);
    tdb().Exec("INSERT INTO users (id, login, password, full_name) VALUES (" + n + ", 'owner-" + n +
               "', 'own-pw', 'Owner')");
    tdb().Exec("INSERT INTO service_links (id, user_id, service_id) VALUES (" + n + ", " + n + ", 1)");
    tdb().Exec("INSERT INTO hotspot_service_links (id, login, password) VALUES (" + n + ", '" + login + "', '" +
               password + "')");
  }

  HotspotCore core_;
  support::StandIn gateway_;
  std::unique_ptr<faults::Portal> portal_;
};

// A customer's hotspot link whose login is a number logs in at the Mikrotik login with its own
// password; then someone registers the number, spelt as the link's login or otherwise. A number
// that is a link's login gets the answer of a number that is already registered, and no SMS
// goes out; the link's password is let in afterwards as before, at the Mikrotik login and at
// /login_hotspot, and a wrong one is not. A registration made before the link existed holds a
// generated password: the link's own is let in all the same. A link whose login only contains
// the number is no number: registering the number goes on as for any other.
TEST_F(NumberLogins, RegisteringAHotspotLinksNumberLeavesTheLinkItsPassword) {
  struct Row {
    const char* link;        // the hotspot link's login
    const char* registered;  // the number as registered
    bool linkFirst;          // the link exists when the number is registered
    bool kept;               // the number is the link's: no entry, no SMS
  };
  const Row rows[] = {
      {"79009990000", "+7 (900) 999-00-00", true, true},
      {"79009990001", "79009990001", true, true},
      {"+7 (900) 999-00-02", "79009990002", true, true},
      {"8-900-999-00-03", "8 (900) 999 00 03", true, true},
      {"79009990004", "+7 900 999 00 04", false, false},
      {"hs79009990005", "79009990005", true, false},
  };
  int id = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.link) + " / " + r.registered);
    ++id;
    const std::string from = "192.0.2." + std::to_string(id - 100);
    if (r.linkFirst) {
      AddHotspotLink(id, r.link, "hs-phone");
      ASSERT_EQ(Mikrotik(r.link, "hs-phone", from).status, 200);
    }
    const size_t smsBefore = gateway_.count();
    const auto registered = Register(r.registered, "198.51.100." + std::to_string(id - 100));
    EXPECT_EQ(registered.status, 200) << registered.body;
    if (r.kept) {
      EXPECT_NE(registered.body.find("already regged earlier"), std::string::npos) << registered.body;
      EXPECT_EQ(gateway_.count(), smsBefore) << gateway_.last().target;
    } else {
      EXPECT_EQ(gateway_.count(), smsBefore + 1) << registered.body;
    }
    if (!r.linkFirst) AddHotspotLink(id, r.link, "hs-phone");

    for (int i = 0; i < 3; ++i) {
      const auto after = Mikrotik(r.link, "hs-phone", from);
      EXPECT_EQ(after.status, 200) << after.body;
      EXPECT_EQ(after.body, "{\"status\":\"OK\"}\n");
    }
    const auto hotspot =
        Ask("POST", "/login_hotspot", R"({"login":")" + std::string(r.link) + R"(","password":"hs-phone"})", from);
    EXPECT_EQ(hotspot.status, 200) << hotspot.body;
    EXPECT_EQ(Mikrotik(r.link, "not-hs-phone", from).status, 400);
  }
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// A customer whose login is a number logs in at /customer_api/login from home. Others send
// wrong passwords at client_login_action under the number's digits, each from a /24 of its own,
// until its pace is spent. The customer at home, its login as stored and its password, is let
// in at the captive password route of the row; the right password from an address it never
// logged in from is still refused. For the Mikrotik login the customer has registered its
// number (the registration then holds the customer's own login and password). The rows share
// the portal, each with a number and networks of its own, and run at once.
TEST_F(NumberLogins, ACustomerIsLetInFromHomeWhicheverOfItsKeysOthersSpent) {
  struct Row {
    const char* login;  // as stored
    const char* digits;
    const char* method;
    const char* path;
  };
  const Row rows[] = {
      {"+7 (900) 555-02-02", "79005550202", "PUT", "/captive_portal/client_login_action"},
      {"+7 (900) 555-02-12", "79005550212", "POST", "/captive_portal/mikrotik/login"},
      {"8-900-555-02-22", "89005550222", "PUT", "/captive_portal/client_login_action"},
      {"79005550203", "79005550203", "PUT", "/captive_portal/client_login_action"},
      {"79005550213", "79005550213", "POST", "/captive_portal/mikrotik/login"},
  };
  for (const Row& r : rows)
    tdb().Exec(std::string("INSERT INTO users (login, password, full_name) VALUES ('") + r.login + "', 'pw-" +
               r.digits + "', 'Number')");

  auto run = [&](const Row& r, int row) {
    SCOPED_TRACE(std::string(r.path) + " " + r.login);
    const std::string home = "203.0.113." + std::to_string(row + 1);
    const std::string password = std::string("pw-") + r.digits;
    auto body = [&](const std::string& login, const std::string& pw) {
      return R"({"login":")" + login + R"(","password":")" + pw + R"(","ip_address":"10.0.0.1"})";
    };
    if (std::string(r.path).ends_with("/mikrotik/login")) {
      const auto registered = Register(r.login, home);
      ASSERT_EQ(registered.status, 200) << registered.body;
      ASSERT_NE(registered.body.find("already regged earlier"), std::string::npos) << registered.body;
    }
    const auto atHome = Ask("POST", "/login", R"({"login":")" + std::string(r.login) + R"(","password":")" +
                                                 password + R"("})", home);
    ASSERT_EQ(atHome.status, 200) << atHome.body;

    // Wrong passwords under the digits until one is refused right after a failure was counted,
    // so that the next try of the pace is some seconds away.
    int n = 0;
    auto guesser = [&] { return "10." + std::to_string(70 + row) + "." + std::to_string(++n) + ".1"; };
    bool spent = false;
    for (int i = 0; i < 60 && !spent; ++i) {
      const auto res = Ask("PUT", "/captive_portal/client_login_action", body(r.digits, "wrong"), guesser());
      if (res.status == 429) {
        const std::string told = res.headers.Get("Retry-After");
        ASSERT_FALSE(told.empty()) << res.body;
        const int wait = std::stoi(told);
        spent = wait >= 5;
        if (!spent) std::this_thread::sleep_for(std::chrono::seconds(wait));
      } else {
        EXPECT_EQ(res.status, 400) << res.body;
      }
    }
    ASSERT_TRUE(spent);

    const auto fromHome = Ask(r.method, r.path, body(r.login, password), home);
    EXPECT_EQ(fromHome.status, 200) << fromHome.body;
    const auto fromElsewhere = Ask(r.method, r.path, body(r.login, password), "10." + std::to_string(90 + row) + ".1.1");
    EXPECT_EQ(fromElsewhere.status, 429) << fromElsewhere.body;
  };
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(rows); ++i) runs.emplace_back(run, std::cref(rows[i]), static_cast<int>(i));
  for (auto& t : runs) t.join();
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// Customers whose logins are numbers, spelt with a plus, blanks, brackets, dashes or a leading 8
// (one made after the portal started). Someone else registers each login's digits first, in
// another spelling: no SMS, and the answer of a customer's login. Then the customer's own
// registration and its own password at the Mikrotik login give what they give where nobody
// registered before it (the control row: its digits are left alone); a wrong password is still
// refused.
TEST_F(NumberLogins, RegisteringACustomersDigitsTakesNothingFromTheCustomer) {
  struct Row {
    const char* login;       // as stored
    const char* registered;  // the digits as someone else registers them first; empty: nobody
    bool madeLater;          // the customer is made after the portal started
  };
  const Row rows[] = {
      {"+7 (900) 555-02-02", "79005550202", false}, {"8-900-555-04-04", "89005550404", false},
      {"+7 900 555 06 06", "+7(900)5550606", false}, {"79005550808", "7 (900) 555-08-08", false},
      {"(8) 900 555-10-10", "+89005551010", true},   {"+7 (900) 555-12-12", "", false},
  };
  const auto customer = [&](int id, const Row& r) {
    tdb().Exec("INSERT INTO users (id, login, password, full_name) VALUES (" + std::to_string(id) + ", '" + r.login +
               "', 'own-pw-" + std::to_string(id) + "', 'Customer')");
  };
  // A customer made later has a higher id, as the billing system numbers them.
  const auto idOf = [&](const Row& r) { return (r.madeLater ? 400 : 300) + static_cast<int>(&r - rows); };
  for (const Row& r : rows)
    if (!r.madeLater) customer(idOf(r), r);
  // Let the portal's index have read the others first.
  std::this_thread::sleep_for(1500ms);
  for (const Row& r : rows) {
    const int id = idOf(r);
    SCOPED_TRACE(std::string(r.login) + " / " + r.registered);
    if (r.madeLater) customer(id, r);
    const std::string password = "own-pw-" + std::to_string(id);
    const std::string n = std::to_string(id % 100 + 1);
    const size_t smsBefore = gateway_.count();
    if (*r.registered) {
      const auto other = Register(r.registered, "198.51.100." + n);
      EXPECT_EQ(other.status, 200) << other.body;
      EXPECT_NE(other.body.find("\"client_register_status\":\"Ok\""), std::string::npos) << other.body;
      EXPECT_NE(other.body.find("already regged earlier"), std::string::npos) << other.body;
    }
    const auto own = Register(r.login, "203.0.113." + n);
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_NE(own.body.find("\"client_register_status\":\"Ok\""), std::string::npos) << own.body;
    EXPECT_NE(own.body.find("User " + std::string(r.login) + " already regged earlier"), std::string::npos)
        << own.body;
    EXPECT_EQ(gateway_.count(), smsBefore) << gateway_.last().target;
    for (int i = 0; i < 2; ++i) {
      const auto in = Mikrotik(r.login, password, "203.0.113." + n);
      EXPECT_EQ(in.status, 200) << in.body;
      EXPECT_EQ(in.body, "{\"status\":\"OK\"}\n");
    }
    EXPECT_EQ(Mikrotik(r.login, "someone-elses", "203.0.113." + n).status, 400);
  }
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// Three customers whose logins are numbers; each has its digits registered in two spellings at
// both registration routes, and logs in through the registration at both captive login routes.
// Then the billing changes one's password, renames another's login and deletes the third. The
// password the registrations were made under is refused at both routes under the login as
// stored and under its digits, and no call to the core carries it; the changed password is let
// in, and it is what the core is told.
TEST_F(NumberLogins, ARegistrationOfACustomersNumberHoldsNoneOfItsPassword) {
  const struct {
    int id;
    const char* login;
    const char* digits;
    const char* spelt;
    const char* change;
  } rows[] = {
      {61, "+7 (900) 555-61-61", "79005556161", "7 900 555 61 61",
       "UPDATE users SET password = 'now-61' WHERE id = 61"},
      {62, "8-900-555-62-62", "89005556262", "+8 (900) 5556262", "UPDATE users SET login = 'renamed-62' WHERE id = 62"},
      {63, "79005556363", "79005556363", "+7 900 555-63-63", "UPDATE users SET is_deleted = 1 WHERE id = 63"},
  };
  const struct {
    const char* method;
    const char* path;
  } logins[] = {{"PUT", "/captive_portal/client_login_action"}, {"POST", "/captive_portal/mikrotik/login"}};
  // Every request from a /24 of its own: no bound of one address or network meets the test.
  int requests = 0;
  const auto fresh = [&] {
    const int n = ++requests;
    return "10." + std::to_string(n / 200) + "." + std::to_string(n % 200) + ".1";
  };
  auto login = [&](const auto& route, const std::string& as, const std::string& password) {
    return Ask(route.method, route.path,
               R"({"login":")" + as + R"(","password":")" + password + R"(","ip_address":"10.0.0.1"})", fresh());
  };
  const auto former = [](int id) { return "former-" + std::to_string(id); };
  for (const auto& row : rows)
    tdb().Exec("INSERT INTO users (id, login, password, full_name) VALUES (" + std::to_string(row.id) + ", '" +
               row.login + "', '" + former(row.id) + "', 'Number')");

  for (const auto& row : rows) {
    SCOPED_TRACE(row.login);
    for (const char* route : {"/captive_portal/register_client", "/captive_portal/mikrotik/register"})
      for (const char* phone : {row.digits, row.spelt}) {
        const auto res = Ask("POST", route, R"({"phone":")" + std::string(phone) + R"(","tariff_data_id":1})", fresh());
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_NE(res.body.find("User " + std::string(phone) + " already regged earlier"), std::string::npos)
            << res.body;
      }
    for (const auto& route : logins)
      for (const char* as : {row.login, row.digits})
        EXPECT_EQ(login(route, as, former(row.id)).status, 200) << route.path << " " << as;
  }
  EXPECT_EQ(gateway_.count(), 0u);

  const size_t before = core_.HotspotCalls().size();
  for (const auto& row : rows) tdb().Exec(row.change);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.login);
    const bool changedPassword = std::string(row.change).find("now-") != std::string::npos;
    for (const auto& route : logins)
      for (const char* as : {row.login, row.digits}) {
        SCOPED_TRACE(std::string(route.path) + " " + as);
        const auto refused = login(route, as, former(row.id));
        EXPECT_EQ(refused.status, 400) << refused.body;
        if (changedPassword) EXPECT_EQ(login(route, as, "now-" + std::to_string(row.id)).status, 200);
      }
  }
  const auto calls = core_.HotspotCalls();
  // The changed password's four logins, each told to the core once.
  EXPECT_EQ(calls.size(), before + 4);
  for (size_t i = before; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].body.find("former-"), std::string::npos) << calls[i].path << " " << calls[i].body;
    EXPECT_NE(calls[i].body.find(R"("login":"+7 (900) 555-61-61","password":"now-61")"), std::string::npos)
        << calls[i].body;
  }
  EXPECT_EQ(portal_->Log().find("former-"), std::string::npos);
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

}  // namespace

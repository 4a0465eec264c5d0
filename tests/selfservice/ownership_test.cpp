// Every route that names an account, a service link or a tariff link acts only on the
// customer's own, as the database holds them at the time of the request: another customer's,
// and one moved away after the login, are refused before the core is asked anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/http/account_actions.h"
#include "api/http/portal_settings.h"
#include "api/http/profile.h"
#include "api/http/tariffs.h"
#include "selfservice/fixture.h"

namespace {

using namespace selfservice;

// Which of a case's two ids a route takes: the account id, or the service link id.
enum class Names { Account, Slink };

// One route under test. Its handler is called with this method, target and body, after Fill puts
// the case's id in place of the placeholder.
struct Route {
  const char* name;
  Handler handler;
  const char* method;
  Names names;
  std::string target;  // "{}" stands for the id under test
  std::string body;
};

// Replaces only the first "{}", so each text holds at most one placeholder. A text without one,
// such as an empty GET body or "/x", comes back unchanged. In {"account_id":{}} the opening brace
// is followed by a quote, so the match found is the placeholder.
std::string Fill(std::string text, int64_t id) {
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, std::to_string(id));
  return text;
}

// Customer 10 owns accounts 501 and 502 and, until it moves to customer 20, account 503 with
// service link 75; customer 20 owns account 601 with service link 80.
class OwnershipTest : public SelfServiceTest {
 protected:
  // Returns early on a fatal failure in the base setup, so no rows are written to a database that
  // is not ready.
  void SetUp() override {
    SelfServiceTest::SetUp();
    if (HasFatalFailure()) return;
    AddCustomer(10, {{501}, {502}, {503}});
    AddCustomer(20, {{601}});
    // Link 75 hangs on account 503, so MoveAway can carry both to customer 20 together. 70 is the
    // own link and 80 the foreign one used by the cases.
    tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES "
               "(70, 10, 501, 1), (75, 10, 503, 1), (80, 20, 601, 1)");
    tdb().Exec("INSERT INTO independent_connect_services (id, service_id, tariff_id, is_enabled) VALUES (1, 7, 0, 1)");
    tdb().Exec("INSERT INTO tariffs (id, name) VALUES (1, 'T1')");
    // Link 90 belongs to the own account 501 and 95 to the foreign account 601.
    // TariffSwitchOnlyOfALinkOfThatAccount pairs them crosswise.
    tdb().Exec("INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id) VALUES "
               "(90, 501, 1, 1), (95, 601, 1, 1)");
  }

  // Account 503 and its link go to customer 20, as the billing system's staff would move them.
  void MoveAway() {
    // The old row is only marked deleted, so a handler must ignore rows with is_deleted set, not
    // only rows that are gone.
    tdb().Exec("UPDATE users_accounts SET is_deleted = 1 WHERE uid = 10 AND account_id = 503");
    tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (20, 503)");
    tdb().Exec("UPDATE service_links SET user_id = 20 WHERE id = 75");
  }
};

// Built once and returned by reference. Move funds is listed twice so that its source and its
// target are each checked, with the other side always the own account 502.
const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"movefunds from", http::PostMoveFunds, "POST", Names::Account, "/x",
       R"({"account_id_from":{},"account_id_to":502,"amount":10})"},
      {"movefunds to", http::PostMoveFunds, "POST", Names::Account, "/x",
       R"({"account_id_from":502,"account_id_to":{},"amount":10})"},
      {"promisedpayment", http::PostPromisedPayment, "POST", Names::Account, "/x", R"({"account_id":{},"value":100})"},
      {"cardpayment", http::PostCardPayment, "POST", Names::Account, "/x",
       R"({"account_id":{},"card":77,"secret":"1234"})"},
      {"enablesuspend", http::PostSuspendAccount, "POST", Names::Account, "/x",
       R"({"account_id":{},"start":1700000000,"end":1700086400})"},
      {"disablesuspend", http::PostResumeAccount, "POST", Names::Account, "/x", R"({"account_id":{}})"},
      {"changeaccountintstatus", http::PostChangeAccountIntStatus, "POST", Names::Account, "/x",
       R"({"account_id":{},"int_status":0})"},
      {"tariff switch", http::PostTariffs, "POST", Names::Account, "/x",
       R"({"account_id":{},"next_tariff_id":2,"tariff_link_id":0})"},
      {"requiredpayment", http::GetRequiredPayment, "GET", Names::Account, "/x?account_id={}", ""},
      {"voluntarysuspensionsettings", http::GetVoluntarySuspensionSettings, "GET", Names::Account,
       "/x?account_id={}", ""},
      {"independent connection", http::PostIndependentConnectServices, "POST", Names::Account, "/x",
       R"({"account_id":{},"setting_id":1})"},
      {"turbomode", http::PostTurboMode, "POST", Names::Slink, "/x", R"({"slink_id":{},"tms_id":3})"},
      {"slink_shaping", http::SlinkShaping, "GET", Names::Slink, "/x?slink_id={}", ""},
      {"independent removal", http::DeleteIndependentConnectServices, "DELETE", Names::Slink, "/x?slink_id={}", ""},
  };
  return routes;
}

// One ownership case: the account and service link ids to try, and whether they are the customer's
// own.
struct Whose {
  const char* what;
  int64_t account, slink;
  bool own;
};

TEST_F(OwnershipTest, RoutesActOnlyOnTheCustomersOwnAsTheDatabaseHoldsThemNow) {
  // Taken at login, while account 503 was still the customer's.
  auto session = Session(10);
  // The session still lists 503, so a handler that went by the session's account list would let
  // the moved account through.
  ASSERT_EQ(session->Accounts.size(), 3u);
  MoveAway();
  const Whose cases[] = {
      {"own", 501, 70, true},
      {"another customer's", 601, 80, false},
      {"moved away since the login", 503, 75, false},
  };
  for (const auto& route : Routes()) {
    for (const auto& c : cases) {
      const int64_t id = route.names == Names::Account ? c.account : c.slink;
      SCOPED_TRACE(std::string(route.name) + ", " + c.what);
      // The refusal differs by kind: the service link one names the id, for example 80 in the
      // foreign case.
      const std::string refusal = route.names == Names::Account ? Err("Account does not belong to customer")
                                                                : Err("User has not slink " + std::to_string(id));
      core_.ClearRequests();
      auto w = Call(route.handler, session, Fill(route.target, id), Fill(route.body, id), route.method);
      // For own ids a route may still fail further on. It passes as long as it was not refused for
      // ownership and reached the core at least once.
      if (c.own) {
        EXPECT_NE(w.Body(), refusal);
        EXPECT_GE(core_.count(), 1u);
      } else {
        // The refusal must come before any request to the core, so the count stays at zero.
        EXPECT_EQ(w.Status(), 400);
        EXPECT_EQ(w.Body(), refusal);
        EXPECT_EQ(core_.count(), 0u);
      }
    }
  }
}

// A tariff switch names a link by tariff_link_id. Link 0 names none and is passed on; any other
// link must belong to the named account of this customer.
TEST_F(OwnershipTest, TariffSwitchOnlyOfALinkOfThatAccount) {
  struct Case {
    const char* what;
    int64_t account, link;
    bool asked;
  } cases[] = {
      {"the account's link", 501, 90, true},
      {"no link named", 501, 0, true},
      {"another customer's link", 501, 95, false},
      {"a link that does not exist", 501, 91, false},
      {"own link on another customer's account", 601, 90, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core_.ClearRequests();
    auto w = Call(http::PostTariffs, Session(10), "/x",
                  R"({"account_id":)" + N(c.account) + R"(,"next_tariff_id":2,"tariff_link_id":)" + N(c.link) + "}",
                  "POST");
    // The core gets the request with user_id 10 put first and the other members unchanged.
    if (c.asked) {
      EXPECT_EQ(w.Body(), kOK);
      ASSERT_EQ(core_.count(), 1u);
      EXPECT_EQ(core_.last().body, R"({"user_id":10,"account_id":)" + N(c.account) +
                                       R"(,"next_tariff_id":2,"tariff_link_id":)" + N(c.link) + "}");
    } else {
      // A foreign link, a link that does not exist and an own link on a foreign account all get
      // the same account refusal.
      EXPECT_EQ(w.Status(), 400);
      EXPECT_EQ(w.Body(), Err("Account does not belong to customer"));
      EXPECT_EQ(core_.count(), 0u);
    }
  }
}

TEST_F(OwnershipTest, UnreadableAccountListAsksTheCoreNothing) {
  // The session is taken while the account table can still be read.
  auto session = Session(10);
  // With the table renamed the ownership lookup fails, and the handler answers a general error
  // instead of going on to the core.
  tdb().Exec("RENAME TABLE users_accounts TO users_accounts_away");
  auto w = Call(http::PostPromisedPayment, session, "/x", R"({"account_id":501,"value":100})", "POST");
  // Restored right after the call and before the checks, so the tests that follow find the table
  // under its name.
  tdb().Exec("RENAME TABLE users_accounts_away TO users_accounts");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), Err("Internal error"));
  EXPECT_EQ(core_.count(), 0u);
}

}  // namespace

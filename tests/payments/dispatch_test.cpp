// Payment dispatch by payment-system name and the registries.
#include <gtest/gtest.h>

#include "payments/fixture.h"

namespace {

using namespace paytest;

class DispatchTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    // The customer is stored in group 5, the default group passed to Dispatch.
    AddCustomer(10, {42}, 5);
  }
  // Builds a customer in the given groups and sends the payment through MakePayment, which selects
  // the acquirer by name.
  web::ResponseWriter Dispatch(const std::string& system, std::vector<int64_t> groups = {5}) {
    auto user = Customer(10, {42}, groups);
    std::string body = PayBody(42, 10, system);
    auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, user);
    web::ResponseWriter w;
    payments::MakePayment(w, r, *domain::ParseAcquireRequest(body), *user, body);
    return w;
  }
};

TEST_F(DispatchTest, RefusedUnlessEnabledAndRegistered) {
  struct Case {
    const char* what;
    std::vector<core::PaymentSystem> systems;
    const char* name;
  };
  // The name match is case sensitive, and "Yes" is not an accepted value for Enabled. A missing
  // Enabled parameter, a system restricted to another group, or no system at all each give the
  // same refusal.
  std::vector<Case> cases = {
      {"lower-case name", {System("Sberbank", SberParams())}, "sberbank"},
      {"unknown name", {System("Sberbank", SberParams()), System("Acme Pay", {})}, "Acme Pay"},
      {"Enabled is Yes", {System("Sberbank", SberParams(), 7, 0, "Yes")}, "Sberbank"},
      {"no Enabled parameter",
       {core::PaymentSystem{7, 0, "Sberbank", {{0, 7, "ru", "Language", ""}}}},
       "Sberbank"},
      {"only for another group", {System("Sberbank", SberParams(), 7, 9)}, "Sberbank"},
      {"not configured", {}, "Sberbank"},
  };
  for (const auto& c : cases) {
    SetSystems(c.systems);
    auto w = Dispatch(c.name);
    EXPECT_EQ(w.Status(), 400) << c.what;
    EXPECT_EQ(w.Body(), "{\"error\":\"Payment system not enabled or found\"}\n") << c.what;
  }
  // No refused case may call the bank or store an order.
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "0");
}

TEST_F(DispatchTest, EnabledRegisteredSystemTakesThePayment) {
  bank_.Enqueue(support::Reply::Json(Registered("b1")));
  auto w = Dispatch("Sberbank");
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(bank_.count(), 1u);
}

TEST_F(DispatchTest, SystemOfTheCustomersGroupIsPreferred) {
  // System 7 is for all groups (group 0) and system 8 is for group 5. Each has its own token, so
  // the recorded request shows which one was used.
  SetSystems({System("Sberbank", With(SberParams(), {{"Token", "all-groups"}}), 7, 0),
              System("Sberbank", With(SberParams(), {{"Token", "group-5"}}), 8, 5)});
  bank_.Enqueue(support::Reply::Json(Registered("b1")));
  ASSERT_EQ(Dispatch("Sberbank").Status(), 200);
  EXPECT_EQ(QueryParam(bank_.last(), "token"), "group-5");
  // The order records the id of the chosen system.
  EXPECT_EQ(tdb().Scalar("SELECT payment_system_type FROM payment_orders"), "8");

  // A customer outside group 5 gets the all-groups system.
  bank_.Enqueue(support::Reply::Json(Registered("b2")));
  ASSERT_EQ(Dispatch("Sberbank", {3}).Status(), 200);
  EXPECT_EQ(QueryParam(bank_.last(), "token"), "all-groups");
}

TEST(Registries, HoldEveryAcquirerName) {
  // Fills the registries before they are read.
  payments::internal::BuildRegistries();
  for (const char* name : {"Sberbank", "Yandex", "PayPal", "Robokassa", "Tinkoff", "Alfabank", "Webmoney", "RFI",
                           "YooKassaV3", "PSCB Acquiring", "PSBank", "BSPB", "CKassa Acquiring", "ChronoPay",
                           "PayKeeper", "Dahabshiil", "Gazprombank", "IntellectMoney", "BankOfMaldives", "SberQrSBP",
                           "Paystack"})
    EXPECT_TRUE(payments::mapMakeFunc.contains(name)) << name;
  // The count proves the listed names are the only ones registered.
  EXPECT_EQ(payments::mapMakeFunc.size(), 21u);
  // The check registry is keyed by the lower-case "sberbank", while the make and recurrent
  // registries use "Sberbank".
  EXPECT_TRUE(payments::mapCheckFunc.at("sberbank"));
  EXPECT_TRUE(payments::mapRecurrentPayments.at("Sberbank"));
}

}  // namespace

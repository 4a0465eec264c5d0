// The checkers and the payment-system settings: an order whose settings are not found keeps
// waiting for every bank, and no pass judges orders before the list has been loaded once.
#include <gtest/gtest.h>

#include <map>

#include "core/internal.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

class CheckerSettingsTest : public PayTest {
 protected:
  void SetUp() override {
    PayTest::SetUp();
    if (HasFatalFailure()) return;
    AddCustomer(10, {42});
    core_.SetDefault(support::Reply::Json("{}"));
    // Paid, whoever asks.
    bank_.SetHandler([](web::ResponseWriter& w, web::Request&) { w.Write(Status(2)); });
  }
  void TearDown() override {
    SetSystems({});  // loaded again for whoever runs next
    PayTest::TearDown();
  }
};

// Every bank the checker asks, with an order whose payment system is no longer in the list.
TEST_F(CheckerSettingsTest, OrderWithoutItsSettingsKeepsWaitingForEveryBank) {
  std::map<std::string, int64_t> orders;
  for (const auto& [name, check] : payments::mapCheckFunc) {
    if (!check) continue;
    orders[name] = AddOrder(42, 100, name + ":tx-1", 2, name, 60, /*no such settings*/ 999);
  }
  ASSERT_GE(orders.size(), 13u);
  tdb().Exec("UPDATE payment_orders SET modified = 5");

  ASSERT_TRUE(payments::internal::checkerPass(48));
  for (const auto& [name, id] : orders) {
    EXPECT_EQ(OrderField(id, "state"), "2") << name;
    EXPECT_EQ(OrderField(id, "modified"), "5") << name;
  }
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(CheckerSettingsTest, NoPassBeforeTheListIsLoaded) {
  int64_t sber = AddOrder(42, 100, "paid-1");
  int64_t paystack = AddOrder(42, 100, "Paystack:ISP-1", 2, "Paystack", 60, 22);
  AddBinding(10, 42, 100, 1000, "binding-1");
  core::internal::ForgetPaymentSystems();

  EXPECT_FALSE(payments::internal::checkerPass(48));
  EXPECT_FALSE(payments::internal::recurrentPass(48));
  EXPECT_EQ(OrderField(sber, "state"), "2");
  EXPECT_EQ(OrderField(paystack, "state"), "2");
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "2");  // no charge made an order
  EXPECT_EQ(bank_.count(), 0u);
  EXPECT_EQ(core_.count(), 0u);

  // Once loaded, the next pass books the paid order.
  SetSystems({System("Sberbank", SberParams())});
  EXPECT_TRUE(payments::internal::checkerPass(48));
  EXPECT_EQ(OrderField(sber, "state"), "1");
  EXPECT_EQ(core_.count(), 1u);
}

}  // namespace

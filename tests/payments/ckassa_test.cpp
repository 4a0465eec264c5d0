// CKassa Acquiring: the pay-frame address; nothing is stored.
#include <gtest/gtest.h>

#include "payments/acquirers/ckassa.h"
#include "payments/fixture.h"

namespace {

using namespace paytest;

TEST(CKassaFrame, AmountInRoundedHundredths) {
  auto ps = support::System("CKassa Acquiring", {{"Merchant code", "100"}});
  struct Case {
    double amount;
    const char* sent;
  };
  for (const Case& c : {Case{150, "15000"}, Case{1.15, "115"}, Case{0.29, "29"}, Case{100.5, "10050"},
                        Case{19.99, "1999"}}) {
    // The query holds the merchant code as service, then the account parameter with the account
    // number 12, then the amount in hundredths.
    EXPECT_EQ(paymentsystems::ckassaFrameURL(ps, 12, c.amount),
              paymentsystems::ckassaFrameHost + "/?service=100&\xD0\xBB_\xD1\x81\xD1\x87\xD0\xB5\xD1\x82=12&amount=" +
                  c.sent)
        << c.amount;
  }
}

class CKassaTest : public PayTest {};

TEST_F(CKassaTest, AnswersTheFrameAndStoresNoOrder) {
  SetSystems({System("CKassa Acquiring", {{"Merchant code", "100"}}, 9)});
  std::string body = PayBody(12, 150, "CKassa Acquiring");
  auto r = SessionRequest("POST", "/customer_api/auth/makepayment", body, Customer(10, {12}));
  web::ResponseWriter w;
  paymentsystems::CKassa(w, r, body);
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "{\"amount\":150,\"orderId\":\"\",\"formUrl\":\"" + paymentsystems::ckassaFrameHost +
                          "/?service=100\\u0026л_счет=12\\u0026amount=15000\",\"formData\":\"\"}\n");
  // Answering the frame stores no payment order at all.
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM payment_orders"), "0");
}

}  // namespace

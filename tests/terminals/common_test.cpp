// The steps every terminal protocol shares: readers, the subscriber lookup, the booking step
// and the answer frame.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>

#include "common/crypto.h"
#include "terminals/fixture.h"
#include "payments/terminals/checkpay.h"

namespace {

using namespace osmptest;

TEST(OsmpReaders, UrlParamFirstValueAndEmptyIsMissing) {
  // Two values for one name: the first one wins even when it is empty, and an empty first value
  // counts as missing rather than falling back to the later "5".
  auto r1 = Get("/x?account=&account=5");
  auto v1 = osmp::getUrlParamWithError(r1, "account");
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error(), "Url Param 'account' is missing");

  // With the order swapped, the first value "5" is returned and the trailing empty one is ignored.
  auto r2 = Get("/x?account=5&account=");
  EXPECT_EQ(osmp::getUrlParamWithError(r2, "account").value_or("?"), "5");

  // Names and values are form-decoded before they are compared. "+" becomes a space and "%21"
  // becomes "!", so the key "a b" matches and its value reads "c d!".
  auto r3 = Get("/x?Account=5&a+b=c+d%21");
  EXPECT_FALSE(osmp::getUrlParamWithError(r3, "account"));  // names are case-sensitive
  EXPECT_EQ(osmp::getUrlParamWithError(r3, "a b").value_or("?"), "c d!");
}

TEST(OsmpReaders, BodyParam) {
  // Each piece is a "name=value" string. The name match ignores case ("TYPE" is found as "type")
  // but takes the whole name, so "typex" never matches "type".
  const std::vector<std::string> pieces = {"TYPE=11", "reqid=7", "sum=1%2C5", "typex=1"};
  EXPECT_EQ(osmp::findParamInStringWithLog(pieces, "type").value_or("?"), "11");
  EXPECT_EQ(osmp::findParamInStringWithLog(pieces, "reqid").value_or("?"), "7");
  // Body values are returned as they stand, unlike URL parameters, so any decoding is left to the
  // caller.
  EXPECT_EQ(osmp::findParamInStringWithLog(pieces, "sum").value_or("?"), "1%2C5");  // not decoded

  // A name with nothing after "=" is found with an empty value, whereas the URL reader above
  // treats an empty value as missing.
  auto empty = osmp::findParamInStringWithLog({"type="}, "type");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto missing = osmp::findParamInStringWithLog({"typex=1"}, "type");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the 'type' parameter was not found");
}

TEST(OsmpReaders, Numbers) {
  // A float must fill the whole string in decimal or exponent form. Spaces, commas, hex, NaN,
  // infinities, a lone "." or "1e", and values that overflow to infinity such as "1e999" all give
  // nullopt.
  const std::pair<const char*, std::optional<double>> floats[] = {
      {"100", 100},   {"1e3", 1000},        {"-2.5", -2.5},       {"+.5", 0.5},        {"5.", 5},
      {"1E-2", 0.01}, {"abc", std::nullopt}, {"", std::nullopt},   {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1,5", std::nullopt}, {"NaN", std::nullopt}, {"Inf", std::nullopt}, {"infinity", std::nullopt},
      {"0x10", std::nullopt}, {"1e", std::nullopt}, {"1e999", std::nullopt}, {"-1e999", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& [text, want] : floats) EXPECT_EQ(osmp::parseFloat64(text), want) << text;

  // An integer is an optional sign followed by digits only, and it must fit in int64: INT64_MAX
  // reads, while one past it gives nullopt.
  const std::pair<const char*, std::optional<int64_t>> ints[] = {
      {"643", 643}, {"-1", -1}, {"+7", 7}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"1.0", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt},
      {" 1", std::nullopt}, {"-", std::nullopt},
  };
  for (const auto& [text, want] : ints) EXPECT_EQ(osmp::parseInt64(text), want) << text;
}

TEST(OsmpFee, NetAmount) {
  // The fee is a percent of the amount and is taken off it: 100 - 2.5% of 100 = 97.5.
  EXPECT_EQ(osmp::netAmount(100, osmp::paymentFee("2.5")), 97.5);
  EXPECT_EQ(osmp::netAmount(100, osmp::paymentFee("3")), 100 - 0.03 * 100);
  // An empty or unreadable fee counts as zero, so the amount passes through unchanged.
  EXPECT_EQ(osmp::netAmount(100, osmp::paymentFee("")), 100);
  EXPECT_EQ(osmp::netAmount(100, osmp::paymentFee("three")), 100);
  // A negative fee is not clamped: -10% of 100 adds 10, giving 110.
  EXPECT_EQ(osmp::netAmount(100, osmp::paymentFee("-10")), 110);
}

TEST(OsmpFrame, HeadAndEscapes) {
  // The XML head is a fixed 39-byte prefix that is written before every record.
  EXPECT_EQ(osmp::kXmlHead.size(), 39u);
  // This record exercises every escape at once: the XML specials, tab and line breaks as numeric
  // references, invalid UTF-8 and control bytes, and valid multi-byte UTF-8.
  osmp::AnswerRecord rec{"response",
                         {{"a", "&<>\"'\t\n\r"}, {"b", ""}, {"c", std::string("x\xff") + "y\x01z"}, {"d", "юникод"}}};
  // "\xff" and "\x01" each become U+FFFD (bytes EF BF BD), valid UTF-8 is kept as it is, and an
  // empty field still gets an open and a close tag.
  EXPECT_EQ(osmp::encodeRecord(rec),
            "<response><a>&amp;&lt;&gt;&#34;&#39;&#x9;&#xA;&#xD;</a><b></b>"
            "<c>x\xEF\xBF\xBDy\xEF\xBF\xBDz</c><d>юникод</d></response>");

  web::ResponseWriter w;
  // startAnswer goes first because it writes the head and sets the XML content type; writeRecord
  // then appends the record after the head.
  osmp::startAnswer(w);
  osmp::writeRecord(w, {"r", {{"x", "1"}}});
  EXPECT_EQ(w.Body(), std::string(osmp::kXmlHead) + "<r><x>1</x></r>");
  EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/xml");
}

TEST(OsmpFrame, BasicAuth) {
  auto withCreds = System("X", {{"Login", "term"}, {"Password", "s3cret"}});
  auto req = [](const std::string& header) {
    web::Headers h;
    if (!header.empty()) h.Set("Authorization", header);
    return web::Request("GET", "/x", h, "", "127.0.0.1:1");
  };
  auto basic = [](const std::string& userpass) { return "Basic " + common::crypto::Base64Encode(userpass); };
  // Each case pairs an Authorization header with whether the check should pass, and every refusal
  // must carry the same comment.
  struct Case {
    const char* name;
    std::string header;
    bool ok;
  } cases[] = {
      {"right", basic("term:s3cret"), true},
      {"scheme in other case", "bAsIc " + common::crypto::Base64Encode("term:s3cret"), true},
      {"no header", "", false},
      {"wrong user", basic("other:s3cret"), false},
      {"wrong password", basic("term:s3cret!"), false},
      {"colon in password", basic("term:s3:cret"), false},
      {"not base64", "Basic ???", false},
      {"no colon", basic("terms3cret"), false},
      {"other scheme", "Bearer " + common::crypto::Base64Encode("term:s3cret"), false},
  };
  for (const auto& c : cases) {
    auto r = req(c.header);
    auto res = osmp::basicAuth(withCreds, r);
    EXPECT_EQ(res.has_value(), c.ok) << c.name;
    if (!res) {
      EXPECT_EQ(res.error().comment, "Basic auth failed");
    }
  }
  // Not configured: no check. Half configured: refused, even with the half that is set.
  auto r = req("");
  // With neither Login nor Password set, the check is skipped, so even a request with no header
  // passes.
  EXPECT_TRUE(osmp::basicAuth(System("X", {}), r));
  EXPECT_FALSE(osmp::basicAuth(System("X", {{"Login", "term"}}), r));
  EXPECT_FALSE(osmp::basicAuth(System("X", {{"Password", "s3cret"}}), r));
  auto withUserOnly = req(basic("term:"));
  // With only Login set, even a header whose user matches and whose password is as empty as the
  // unset one is refused.
  EXPECT_FALSE(osmp::basicAuth(System("X", {{"Login", "term"}}), withUserOnly));
}

class OsmpCommonTest : public OsmpTest {};

TEST_F(OsmpCommonTest, FindUserViaAuthType) {
  // Customer ids 1 and 2 own accounts 1001 and 2002, and only the first has an external id.
  AddCustomer(1, 1001, "alice", "ext-1");
  AddCustomer(2, 2002, "bob");
  struct Case {
    const char* type;
    std::string text;
    int code;
    int64_t account;
  } cases[] = {
      {"Account ID", "1001", osmp::NO_ERROR, 1001},
      {"Account ID", "+2002", osmp::NO_ERROR, 2002},
      {"Account ID", "12a", osmp::PARAM_NOT_NUMBER, 0},
      {"Account ID", "3003", osmp::USER_NOT_FOUND, 0},
      {"Login", "bob", osmp::NO_ERROR, 2002},
      {"Login", "carol", osmp::USER_NOT_FOUND, 0},
      {"External ID", "ext-1", osmp::NO_ERROR, 1001},
      {"External ID", "ext-9", osmp::USER_NOT_FOUND, 0},
      {"account id", "1001", osmp::AUTH_TYPE_NOT_SUPPORTED, 0},
      {"", "1001", osmp::AUTH_TYPE_NOT_SUPPORTED, 0},
  };
  for (const auto& c : cases) {
    auto u = osmp::findUserViaAuthType(c.type, c.text);
    EXPECT_EQ(u.code, c.code) << c.type << " " << c.text;
    EXPECT_EQ(u.accountID, c.account) << c.type << " " << c.text;
    // A failed lookup reports account 0 and no user; only NO_ERROR carries a user.
    EXPECT_EQ(u.user.has_value(), c.code == osmp::NO_ERROR) << c.type << " " << c.text;
  }

  // A database that fails is not "no such subscriber".
  osmp::Init(OpenDeadDB(tdb().Config()));
  for (const char* type : {"Account ID", "Login", "External ID"}) {
    EXPECT_EQ(osmp::findUserViaAuthType(type, "1001").code, osmp::LOOKUP_FAILED) << type;
  }
}

TEST_F(OsmpCommonTest, BookingVariants) {
  // The helper reads six columns of one order. An unknown id gives an empty row, which the size
  // check below then catches.
  auto row = [&](int64_t id) {
    auto rows = tdb().Query("SELECT state, transaction_id, transaction_time, payment_system_amount, amount, "
                            "payment_system_name FROM payment_orders WHERE id = " + std::to_string(id));
    return rows.empty() ? testsupport::Row{} : rows[0];
  };

  // The plain variant books at once: the row ends in state 1, and the core receives an admin
  // comment that names the payment system.
  auto plain = osmp::createPaymentOrderAndSendToCore("Eleksnet v3.5", 1001, 50.25, 643, "", 1, 4);
  ASSERT_TRUE(plain.booked());
  auto r = row(plain.orderID);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0], "1");
  EXPECT_EQ(r[1], "");  // an empty transaction id is stored as text, not NULL
  EXPECT_EQ(r[4], "50.25");
  // core_.last() is the most recent request the test core received; its body is a JSON object.
  auto sent = boost::json::parse(core_.last().body).as_object();
  EXPECT_EQ(sent.at("admin_comment").as_string(), "Payment from Eleksnet v3.5");

  // The timed variant stores the given time in transaction_time and puts the payment-system text
  // in "comment", leaving "admin_comment" empty.
  auto timed = osmp::createPaymentOrderWithTimeAndSendToCore("rncb_push", 1001, 10, 643, "t-1", 123456789, 0, 4);
  ASSERT_TRUE(timed.booked());
  r = row(timed.orderID);
  EXPECT_EQ(r[0], "1");
  EXPECT_EQ(r[2], "123456789");
  sent = boost::json::parse(core_.last().body).as_object();
  EXPECT_EQ(sent.at("admin_comment").as_string(), "");
  EXPECT_EQ(sent.at("comment").as_string(), "Payment from rncb_push");

  // The non-confirmed variant leaves the order in state 2 and stores its last argument as
  // payment_system_amount.
  auto open = osmp::createNonConfirmedPaymentOrderWithTimeAndSendToCore("uzum", 1001, 10, 860, "u-1", 5, 0, 4, 1000);
  ASSERT_TRUE(open.booked());
  r = row(open.orderID);
  EXPECT_EQ(r[0], "2");  // waits for the protocol's confirmation
  EXPECT_EQ(r[3], "1000");
  // Each of the three variants sent exactly one request to the core.
  EXPECT_EQ(core_.count(), 3u);
}

// The new row is written again at once after the insert: it carries its
// modification time also when the core never answered and nothing else wrote it.
TEST_F(OsmpCommonTest, StoredOrderCarriesItsModificationTime) {
  // With the test core stopped, the send fails before any answer comes back.
  core_.Stop();
  auto b = osmp::createPaymentOrderAndSendToCore("qiwi_push", 1001, 10, 643, "m-1", 1, 4);
  // Nobody listens: never sent, so the order waits marked for the partner's retry.
  ASSERT_EQ(b.status, osmp::BookingStatus::NotSent);
  // The unsent order is kept in state 2 and tagged "core_not_sent" in extended_id.
  EXPECT_EQ(tdb().Scalar("SELECT CONCAT(state, '/', extended_id) FROM payment_orders WHERE id = " +
                         std::to_string(b.orderID)),
            "2/core_not_sent");
  // modified > 0 shows that the row was written again after the insert.
  EXPECT_EQ(tdb().Scalar("SELECT modified > 0 FROM payment_orders WHERE id = " + std::to_string(b.orderID)), "1");
}

TEST_F(OsmpCommonTest, BookingRefusalsAndBadAmounts) {
  // A 400 JSON answer is a refusal: the order is kept but set to state 0.
  core_.SetDefault(support::Reply::Json(R"({"error":"no"})", 400));
  auto refused = osmp::createNonConfirmedPaymentOrderWithTimeAndSendToCore("uzum", 1001, 10, 860, "u-2", 5, 0, 4, 1000);
  EXPECT_EQ(refused.status, osmp::BookingStatus::Refused);
  EXPECT_EQ(tdb().Scalar("SELECT state FROM payment_orders WHERE id = " + std::to_string(refused.orderID)), "0");

  core_.SetDefault(support::Reply::Text(""));
  // Zero, negative, NaN and infinite amounts are rejected before anything is stored or sent.
  // orderID is -1, no row exists, and the core count stays at the one refused call.
  for (double bad : {0.0, -5.0, double(NAN), double(INFINITY)}) {
    auto b = osmp::createPaymentOrderAndSendToCore("x", 1001, bad, 643, "bad", 1, 4);
    EXPECT_EQ(b.status, osmp::BookingStatus::BadAmount) << bad;
    EXPECT_EQ(b.orderID, -1);
  }
  EXPECT_EQ(Count("transaction_id = 'bad'"), "0");
  EXPECT_EQ(core_.count(), 1u);
}

}  // namespace

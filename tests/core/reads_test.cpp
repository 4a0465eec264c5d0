/*
 * Checks the read calls and the chat notice against the fixture's core server: the method, path,
 * query and body each one sends, and how each one turns answers into its result. Query parameters
 * come in a fixed order with percent-escaping, and every request carries the token cookie and no
 * Content-Type. List reads keep a JSON null as "no list", while a non-array or failed answer gives
 * either an empty list or no list, depending on the call. File reads return the bytes unchanged on
 * a 200 and empty text otherwise. Errors are counted through log_, and PointAtNothing covers the
 * unreachable core.
 */
#include <functional>

#include "core/reads.h"
#include "core_fixture.h"

namespace coretest {
namespace {

using support::Reply;

class ReadsTest : public CoreTest {};

// Each case runs with an empty request log and must cause exactly one request. The table fixes the
// full target, including the members GetInvoiceDocs always sends as 0 ahead of the four it is
// given.
TEST_F(ReadsTest, RequestsOfTheReads) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* method;
    const char* target;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"card prefix", [] { core::GetCardPrefix(); }, "GET", "/api/settings/card_prefix", ""},
      {"contracts", [] { core::GetContracts("42"); }, "GET", "/api/users/contracts?user_id=42", ""},
      {"required payment", [] { core::GetRequiredPaymentForAccount(77); }, "GET",
       "/api/customer/required_payment?account_id=77", ""},
      {"invoice docs", [] { core::GetInvoiceDocs({5, 2, 100, 200}); }, "GET",
       "/api/reports/invoices_doc_list?limit=0&download=0&account_id=0&group_id=0&user_id=5&type=2&start=100&end=200", ""},
      {"document", [] { core::GetRowDataDoc({.UserID = 3, .InvoiceID = 9, .DocType = 1, .FileType = 2}); }, "GET",
       "/api/users/documents?user_id=3&doc_type=1&file_type=2&base_id=9", ""},
      {"contract file", [] { core::GetRawDataContract({12, "1"}); }, "GET",
       "/api/users/contracts/download?is_conv=1&contract_id=12", ""},
      {"contract file, escaped", [] { core::GetRawDataContract({12, "a&b c"}); }, "GET",
       "/api/users/contracts/download?is_conv=a%26b%20c&contract_id=12", ""},
      {"shaping", [] { core::GetSlinkShaping(8); }, "GET", "/api/users/servicelinks/slink_shaping?slink_id=8", ""},
      {"switch tariffs", [] { core::GetSwitchTariffSettings(); }, "GET", "/api/settings/switch_tariffs_full", ""},
      {"suspension", [] { (void)core::GetVoluntarySuspensionSettings(4, 5); }, "GET",
       "/api/customer/voluntary_blocking?account_id=4&user_id=5", ""},
      {"chat notice", [] { core::NotifyCoreTechSupportChat(31); }, "PUT", "/api/dashboard/tech_support_chat",
       R"({"user_id":31})"},
  };
  // The answers' bodies are not looked at here; "{}" only lets every call finish.
  core_.SetDefault(Reply::Json("{}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_.ClearRequests();
    c.call();
    // Exactly one request each, so none of these calls retries or sends a second request.
    ASSERT_EQ(core_.count(), 1u);
    auto r = core_.last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    // Every call sends the session token as a cookie. Even the chat notice, a PUT with a JSON
    // body, is sent without a Content-Type header.
    EXPECT_EQ(r.headers.Get("Cookie"), std::string("token=") + kToken);
    EXPECT_FALSE(r.headers.Has("Content-Type"));
  }
}

// The prefix comes back as the message in each case: present, missing (empty but still ok),
// refused with an error object, an answer that isn't JSON, and an unreachable core.
TEST_F(ReadsTest, CardPrefix) {
  core_.Enqueue(Reply::Json(R"({"card_prefix":"77"})"));
  auto r = core::GetCardPrefix();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "77");

  core_.Enqueue(Reply::Json("{}"));
  r = core::GetCardPrefix();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "");

  core_.Enqueue(Reply::Json(R"({"error":"No prefix"})", 500));
  // Error lines are counted before and after the call, so lines logged earlier don't matter. A
  // refusal with an error object adds exactly one line.
  int errors = log_.CountLevel("error");
  r = core::GetCardPrefix();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "No prefix");
  EXPECT_EQ(log_.CountLevel("error"), errors + 1);

  // An answer that is not an error object: the decoder's complaint, then the empty text.
  core_.Enqueue(Reply::Html500());
  errors = log_.CountLevel("error");
  r = core::GetCardPrefix();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(log_.CountLevel("error"), errors + 2);

  // When the core is unreachable the message is a fixed text, unlike the empty message left by an
  // unreadable answer.
  PointAtNothing();
  r = core::GetCardPrefix();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Connection with core not available");
}

// GetContracts keeps a JSON null as no list, while an object where an array is expected and a
// refused answer both give an empty list.
TEST_F(ReadsTest, ListsTellNullFromEmpty) {
  core_.Enqueue(Reply::Json(R"([{"contract_id":4,"created":1700000000,"Name":"Main"},5])"));
  auto c = core::GetContracts("1");
  EXPECT_TRUE(c.ok);
  ASSERT_TRUE(c.contracts.has_value());
  ASSERT_EQ(c.contracts->size(), 2u);
  EXPECT_EQ((*c.contracts)[0].ContractID, 4);
  EXPECT_EQ((*c.contracts)[0].Name, "Main");  // member names also match without regard to case
  // The bare element 5 is read as a contract whose members are all zero rather than being dropped,
  // so the list keeps two entries.
  EXPECT_EQ((*c.contracts)[1].ContractID, 0);

  core_.Enqueue(Reply::Json("null"));
  c = core::GetContracts("1");
  EXPECT_TRUE(c.ok);
  EXPECT_FALSE(c.contracts.has_value());

  // An object in place of an array is still ok but yields an empty list, unlike null.
  core_.Enqueue(Reply::Json(R"({"contract_id":4})"));
  c = core::GetContracts("1");
  EXPECT_TRUE(c.ok);
  ASSERT_TRUE(c.contracts.has_value());
  EXPECT_TRUE(c.contracts->empty());

  // A refusal still gives a list, an empty one, and one error line with the core's text.
  core_.Enqueue(Reply::Json(R"({"error":"no user"})", 404));
  c = core::GetContracts("1");
  EXPECT_FALSE(c.ok);
  ASSERT_TRUE(c.contracts.has_value());
  EXPECT_TRUE(c.contracts->empty());
  EXPECT_EQ(log_.Count("error", "no user"), 1);

  // Unreachable: the switch rules give no list (null), the documents an empty one ([]).
  PointAtNothing();
  EXPECT_FALSE(core::GetSwitchTariffSettings().has_value());
  auto docs = core::GetInvoiceDocs({5, 2, 100, 200});
  ASSERT_TRUE(docs.has_value());
  EXPECT_TRUE(docs->empty());
  // Only the start of the message is fixed, because the rest is the text of the connection error.
  bool logged = false;
  for (const auto& l : log_.Lines())
    logged |= l.level == "error" && l.msg.starts_with("Switch tariff settings not loaded, error: ");
  EXPECT_TRUE(logged);
}

// The amount comes back as a number. A non-200 status gives 0 even when the body carries an
// amount, and a body without required_payment also gives 0.
TEST_F(ReadsTest, RequiredPayment) {
  core_.Enqueue(Reply::Json(R"({"required_payment":150.5})"));
  EXPECT_EQ(core::GetRequiredPaymentForAccount(77), 150.5);
  core_.Enqueue(Reply::Json(R"({"required_payment":150.5})", 404));
  EXPECT_EQ(core::GetRequiredPaymentForAccount(77), 0);
  EXPECT_EQ(log_.Count("error", "Response status code from core isnt 200"), 1);
  core_.Enqueue(Reply::Json(R"({"other":1})"));
  EXPECT_EQ(core::GetRequiredPaymentForAccount(77), 0);
}

// One document is read and written back through WriteJson, and the text must match member for
// member, in the same order. The '<' in full_name comes out escaped, and total_sum_with_tax
// 100.12345678 is written as 100.12346.
TEST_F(ReadsTest, InvoiceDocumentsKeepTheirMembers) {
  core_.Enqueue(Reply::Json(
      R"([{"uid":5,"alt_id":6,"account_id":7,"expire_date":1700000000,"ext_num":8,"full_name":"<Ann>","id":9,)"
      R"("invoice_date":1700000001,"is_odt_mailed":true,"is_payed":true,"is_pdf_mailed":false,"is_printed":true,)"
      R"("kpp":"k","odt_created":true,"odt_modified":false,"odt_status":1,"payment_transaction_id":10,)"
      R"("pdf_created":true,"pdf_modified":true,"pdf_status":2,"tax":"20%","total_sum":0.1,)"
      R"("total_sum_with_tax":100.12345678,"total_tax":16.7}])"));
  auto docs = core::GetInvoiceDocs({5, 2, 100, 200});
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 1u);
  common::json::Writer w;
  core::WriteJson(w, (*docs)[0]);
  EXPECT_EQ(w.Text(),
            R"({"uid":5,"alt_id":6,"account_id":7,"expire_date":1700000000,"ext_num":8,"full_name":"\u003cAnn\u003e","id":9,)"
            R"("invoice_date":1700000001,"is_odt_mailed":true,"is_payed":true,"is_pdf_mailed":false,"is_printed":true,)"
            R"("kpp":"k","odt_created":true,"odt_modified":false,"odt_status":1,"payment_transaction_id":10,)"
            R"("pdf_created":true,"pdf_modified":true,"pdf_status":2,"tax":"20%","total_sum":0.1,)"
            R"("total_sum_with_tax":100.12346,"total_tax":16.7})");

  // A null body gives no list, while an unparseable 500 gives an empty one, so the two cases stay
  // apart.
  core_.Enqueue(Reply::Json("null"));
  EXPECT_FALSE(core::GetInvoiceDocs({5, 2, 100, 200}).has_value());
  core_.Enqueue(Reply::Html500());
  auto failed = core::GetInvoiceDocs({5, 2, 100, 200});
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->empty());
}

// The 18-byte file holds a NUL and a 0xff byte. The length argument keeps the string from stopping
// at the NUL, so these checks show that every byte passes through unchanged.
TEST_F(ReadsTest, FilesComeBackByteForByte) {
  const std::string file("%PDF-1.4\0\xff\x01 binary", 18);
  core_.Enqueue(Reply::Text(file));
  EXPECT_EQ(core::GetRowDataDoc({1, 2, 3, 4}), file);
  core_.Enqueue(Reply::Text(file));
  EXPECT_EQ(core::GetRawDataContract({12, "1"}), file);
  core_.Enqueue(Reply::Text(file));
  auto shaping = core::GetSlinkShaping(8);
  EXPECT_TRUE(shaping.ok);
  EXPECT_EQ(shaping.data, file);
  EXPECT_EQ(shaping.message, "");

  // Any non-200 status gives empty data whatever the body. Only GetSlinkShaping reports the status
  // in its message, but all three calls log the same error line, hence the count of 3.
  core_.Enqueue(Reply::Text(file, 404));
  EXPECT_EQ(core::GetRowDataDoc({1, 2, 3, 4}), "");
  core_.Enqueue(Reply::Text(file, 500));
  EXPECT_EQ(core::GetRawDataContract({12, "1"}), "");
  core_.Enqueue(Reply::Text(file, 403));
  shaping = core::GetSlinkShaping(8);
  EXPECT_FALSE(shaping.ok);
  EXPECT_EQ(shaping.data, "");
  EXPECT_EQ(shaping.message, "Response status code from core isnt 200");
  EXPECT_EQ(log_.Count("error", "Response status code from core isnt 200"), 3);

  // With the core unreachable, GetSlinkShaping gives the fixed message and GetRowDataDoc just
  // empty text.
  PointAtNothing();
  shaping = core::GetSlinkShaping(8);
  EXPECT_FALSE(shaping.ok);
  EXPECT_EQ(shaping.message, "Connection with core not available");
  EXPECT_EQ(core::GetRowDataDoc({1, 2, 3, 4}), "");
}

// Rules are read from the core and written back by WriteJson. Missing members come out as zero or
// false, and a missing or null data member writes data as null, while an empty array stays [].
TEST_F(ReadsTest, SwitchTariffRules) {
  core_.Enqueue(Reply::Json(
      R"([{"id":1,"group_id":2,"priority":3,"is_enabled":1,"instant_change":true,"instant_change_count":4,)"
      R"("data":[{"tariff_id":5,"min_balance":10.5,"use_min_balance":1,"free_balance":0,"use_free_balance":0,)"
      R"("service_id":6,"tariff_name":"Fast"}]},{"id":7},{"id":8,"data":[]},{"id":9,"data":null}])"));
  auto rules = core::GetSwitchTariffSettings();
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 4u);
  common::json::Writer w;
  w.List(*rules, [](common::json::Writer& w, const core::SwitchTariffSetting& s) { core::WriteJson(w, s); }, true);
  EXPECT_EQ(w.Text(),
            R"([{"id":1,"group_id":2,"priority":3,"is_enabled":1,"instant_change":true,"instant_change_count":4,)"
            R"("data":[{"tariff_id":5,"min_balance":10.5,"use_min_balance":1,"free_balance":0,"use_free_balance":0,)"
            R"("service_id":6,"tariff_name":"Fast"}]},)"
            R"({"id":7,"group_id":0,"priority":0,"is_enabled":0,"instant_change":false,"instant_change_count":0,"data":null},)"
            R"({"id":8,"group_id":0,"priority":0,"is_enabled":0,"instant_change":false,"instant_change_count":0,"data":[]},)"
            R"({"id":9,"group_id":0,"priority":0,"is_enabled":0,"instant_change":false,"instant_change_count":0,"data":null}])");

  // A refused load gives no list and logs the fixed error line.
  core_.Enqueue(Reply::Json(R"({"error":"x"})", 400));
  EXPECT_FALSE(core::GetSwitchTariffSettings().has_value());
  EXPECT_EQ(log_.Count("error", "Switch tariff settings not loaded"), 1);
}

// Settings come back as an expected value. A refusal and an unreachable core give the same fixed
// error text, and the core's own message reaches only the log line. The core's "Error" key with a
// capital E is still read, since member names are matched without regard to case.
TEST_F(ReadsTest, VoluntarySuspension) {
  core_.Enqueue(Reply::Json(R"({"id":3,"can_block":true,"is_blocked":false,"service_cost":99.9,"block_end":0})"));
  auto s = core::GetVoluntarySuspensionSettings(4, 5);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, 3);
  EXPECT_TRUE(s->CanBnblock);
  EXPECT_EQ(s->ServiceCost, 99.9);

  core_.Enqueue(Reply::Json(R"({"Error":"Account is closed"})", 400));
  s = core::GetVoluntarySuspensionSettings(4, 5);
  EXPECT_EQ(s, std::unexpected(std::string("voluntary suspension settings not loaded")));
  EXPECT_EQ(log_.Count("error", "voluntary suspension settings not loaded, error: Account is closed"), 1);

  PointAtNothing();
  s = core::GetVoluntarySuspensionSettings(4, 5);
  EXPECT_EQ(s, std::unexpected(std::string("voluntary suspension settings not loaded")));
}

// A refused notice is not ok and carries the core's error text as its message.
TEST_F(ReadsTest, ChatNoticeFollowsTheFrame) {
  core_.Enqueue(Reply::Json(R"({"error":"No such user"})", 400));
  auto r = core::NotifyCoreTechSupportChat(31);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "No such user");
}

}  // namespace
}  // namespace coretest

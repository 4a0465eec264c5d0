// Card bindings, charge tokens and card data never reach the log, though every line that names
// them is still written; of a notification not yet verified only the order it names is logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "acquirers/settling_callbacks.h"
#include "common/log.h"
#include "payments/acquirers/sberbank.h"

namespace {

using namespace acqtest;
using support::Reply;

// The log written while it lives, read back once it ends.
class LogCapture {
 public:
  // The path carries the process id, so test processes running at once write to separate files. A
  // file left by an earlier run is removed before logging is pointed at it.
  LogCapture() : path_("/tmp/acq_log_" + std::to_string(::getpid()) + ".log") {
    std::remove(path_.c_str());
    ok_ = common::log::InitFile(path_);
  }
  ~LogCapture() { std::remove(path_.c_str()); }
  bool ok() const { return ok_; }
  // The log is flushed and moved back to the console before the file is read. What is read then
  // holds every line written up to this call.
  std::string Stop() {
    common::log::Flush();
    common::log::InitConsole();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  bool ok_ = false;
};

// The log lines holding `text`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  // Matches whole lines by substring. A line holding `text` twice is listed once.
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

class LogMaskingTest : public SettlingTest {};

TEST_F(LogMaskingTest, BindingsAndCardDataStayOutOfTheLog) {
  LogCapture capture;
  ASSERT_TRUE(capture.ok());
  bank_.SetHandler([](web::ResponseWriter& w, web::Request& r) {
    const std::string path = r.Path();
    if (path == kRegister) return w.Write(Registered("rec-" + r.QueryValue("orderNumber")));
    if (path == kBinding) return w.Write(R"({"errorCode":0})");
    if (path == "/v2/Init") return w.Write(R"({"Success":true,"PaymentId":"700"})");
    // The Charge answer repeats the charged binding's RebillId. The masking must therefore cover
    // bank answers as well as requests.
    if (path == "/v2/Charge") return w.Write(R"({"Success":true,"Status":"CONFIRMED","RebillId":"5550123401"})");
    if (path == "/v2/GetState") return w.Write(R"({"Success":true,"Status":"NEW","CardId":5550123403})");
    if (path.starts_with("/transaction/verify/"))
      return w.Write(R"({"status":true,"message":"ok","data":{"status":"ongoing","amount":10000,)"
                     R"("authorization":{"authorization_code":"AUTH_vr5k2","bin":"408408","last4":"4081",)"
                     R"("exp_month":"12","exp_year":"2030","card_type":"visa"}}})");
    w.WriteHeader(404);
  });

  // Charges of stored bindings: Sberbank sends its binding in the URL, Tinkoff in the body.
  AddBinding(10, 42, 300, 200, "bnd-7f3a9c");
  ASSERT_TRUE(paymentsystems::SberbankRecurrent(*lookup_->SelectCustomerRecurrentPayment(42, "Sberbank")));
  // The second binding belongs to Tinkoff and account 43, so each charge looks up its own stored
  // binding.
  AddBinding(10, 43, 300, 200, "5550123401", "Tinkoff", kTinkoffID);
  ASSERT_TRUE(paymentsystems::TinkoffRecurrent(*lookup_->SelectCustomerRecurrentPayment(43, "Tinkoff")));

  // Tinkoff notifications, one signed and one not, carrying a binding and card data.
  AddOrder(42, 100, "Tinkoff:701", 2, "Tinkoff", 60, kTinkoffID);
  // The notice is left without its closing brace, so both a signed and a forged Token can be
  // appended to the same members.
  const std::string notice = R"({"TerminalKey":"TestTerminal","OrderId":"tk-701","Success":true,)"
                             R"("Status":"CONFIRMED","PaymentId":701,"Amount":10000,"CardId":5550123403,)"
                             R"("Pan":"430000******0777","ExpDate":"1299","RebillId":5550123402)";
  // The Token is computed over the members without Token, closed with "}", and keyed by the
  // Tinkoff password from TinkoffParams.
  const auto fields = paymentsystems::tinkoffTokenFields(notice + "}");
  const std::string signedNotice = notice + R"(,"Token":")" + paymentsystems::tinkoffToken(*fields, "pw-1") + "\"}";
  // Both bodies are sent: the signed one and one whose Token fails the check. Each one still
  // writes a "Data from bank:" line before it is verified, which is why exactly two are expected
  // below.
  for (const std::string& body : {signedNotice, notice + R"(,"Token":"forged"})"})
    Send(callbacks::TinkoffNotification, "POST", "/customer_api/callbacks/tinkoff_notification", body);

  // A signed Paystack webhook with the card's authorization, and the verification it leads to.
  AddOrder(42, 100, "Paystack:ISP-31", 2, "Paystack", 60, kPaystackID);
  const std::string hook =
      R"({"event":"charge.success","data":{"id":1,"amount":10000,"reference":"ISP-31","authorization":)"
      R"({"authorization_code":"AUTH_pq8x1","bin":"408408","last4":"4081","exp_month":"12","exp_year":"2030",)"
      R"("signature":"SIG_zz9k","card_type":"visa"}}})";
  web::Headers h;
  h.Add("X-Paystack-Signature", common::crypto::HmacSha512Hex("sk_test_1", hook));
  Send(callbacks::PaystackWebhook, "POST", "/customer_api/callbacks/paystack_webhook", hook, "203.0.113.9:1", h);

  const std::string log = capture.Stop();
  // Each of these prefixes must still appear. This proves that the lines naming the data were
  // written, with only their values hidden.
  for (const char* line : {"Making Sberbank request: ", "Tinkoff Charge Data: 700, ", "Tinkoff response: ",
                           "Data from bank:", "Webhook data received:", "Paystack response: "})
    EXPECT_FALSE(LinesWith(log, line).empty()) << line;
  // The values are searched in the whole log, not in single lines. A value leaked by any line,
  // under any prefix, fails the test.
  for (const char* value : {"bnd-7f3a9c", "5550123401", "5550123402", "5550123403", "430000******0777",
                            "AUTH_pq8x1", "AUTH_vr5k2", "SIG_zz9k", "408408"})
    EXPECT_EQ(log.find(value), std::string::npos) << value;
  // Before its Token is checked, a notification is logged by the order it names alone.
  const auto fromBank = LinesWith(log, "Data from bank:");
  // There are two lines, one for the signed notification and one for the forged one.
  ASSERT_EQ(fromBank.size(), 2u);
  for (const std::string& line : fromBank) {
    EXPECT_NE(line.find("PaymentId"), std::string::npos) << line;
    // PaymentId is the only one of these members expected, so the other members, Status and Token
    // among them, are left out of the line.
    for (const char* member : {"ExpDate", "Pan", "CardId", "RebillId", "Status", "Token"})
      EXPECT_EQ(line.find(member), std::string::npos) << member << " in " << line;
  }
}

// Bank answers and request lines keep their shape, with the values of charge data hidden.
TEST(LogMasking, ChargeDataIsMaskedWhereverItIsNamed) {
  struct Case {
    const char* given;
    const char* logged;
  };
  const Case answers[] = {
      {R"({"data":{"authorization":{"authorization_code":"A1","last4":"4081","exp_month":"12","card_type":"visa"}}})",
       R"({"data":{"authorization":{"authorization_code":"***","last4":"***","exp_month":"***","card_type":"visa"}}})"},
      {R"({"Pan":"4300******0777","ExpDate":"1299","Status":"CONFIRMED"})",
       R"({"Pan":"***","ExpDate":"***","Status":"CONFIRMED"})"},
      {R"({"company":"ISP","span":2,"binary":true})", R"({"company":"ISP","span":2,"binary":true})"},
  };
  for (const Case& c : answers) EXPECT_EQ(paymentsystems::redactAnswer(c.given), c.logged) << c.given;
  // Only token and bindingId are masked. mdOrder and the path keep their values.
  EXPECT_EQ(paymentsystems::redactURL("https://bank/rest/paymentOrderBinding.do?token=t&bindingId=b-1&mdOrder=m"),
            "https://bank/rest/paymentOrderBinding.do?token=***&bindingId=***&mdOrder=m");
  // Token is dropped entirely, while RebillId keeps its name with a masked value. The output puts
  // one member per line.
  EXPECT_EQ(paymentsystems::logBody(R"({"PaymentId":"700","RebillId":"9001","Token":"t"})"),
            "{\n\"PaymentId\": \"700\",\n\"RebillId\": \"***\"\n}");
  const std::string longId(100, '7');
  // Only the listed members are kept, so Pan is dropped. The 100-byte OrderId is cut to 64 bytes
  // and followed by its full length. DATA, though listed, is missing from the output, whose value
  // is an empty object.
  EXPECT_EQ(paymentsystems::logMembers(R"({"OrderId":")" + longId + R"(","PaymentId":7,"Pan":"4300","DATA":{}})",
                                       {"OrderId", "PaymentId", "DATA"}),
            "{\n\"OrderId\": \"" + std::string(64, '7') + "... (100 bytes)\",\n\"PaymentId\": 7\n}");
  // Input that does not parse as JSON is logged as the text null.
  EXPECT_EQ(paymentsystems::logMembers("not json", {"OrderId"}), "null");
}

}  // namespace

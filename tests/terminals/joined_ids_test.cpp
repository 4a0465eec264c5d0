// Protocols whose stored transaction id joins the partner's numbers with nothing between them
// (uact: trans and term; Eleksnet: termid, reqno and reqdt): a second payment whose numbers join
// to a stored id is told apart from a repeat by its account and sum. It is refused, never told
// it was paid, books nothing, and one error line names the stored order and its own numbers;
// the first payment's identical retry keeps its duplicate answer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "payments/terminals/handlers.h"
#include "terminals/fixture.h"
#include "terminals/gateway_requests.h"
#include "terminals/test_log.h"

namespace {

using namespace osmptest;

Params Settings() {
  return {{"Authorization type", "Account ID"},
          {"Internal currency ID", "643"},
          {"Payment method ID", "5"},
          {"Turn on inet after payment(1,0)", "1"},
          {"Payment fees(Percent)", "0"}};
}

// The messages of the error lines logged so far that contain every one of `parts`.
std::vector<std::string> ErrorMessages(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  std::istringstream in(ReadLog());
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto* level = v.as_object().if_contains("level");
    if (level == nullptr || !level->is_string() || level->get_string() != "error") continue;
    const std::string msg(v.at("msg").as_string());
    bool all = true;
    for (const auto& p : parts) all = all && msg.find(p) != std::string::npos;
    if (all) out.push_back(msg);
  }
  return out;
}

// One protocol's pay request: its numbers, the subscriber's account and the sum in units.
struct Pay {
  std::vector<std::string> numbers;
  int account;
  int sum;
};

struct Protocol {
  const char* name;
  std::string prefix;               // put before the numbers in the stored id
  std::vector<std::string> fields;  // the names of the numbers, in the order the id joins them
  std::function<std::string(const Pay&)> call;
  std::string refusal;                                       // the answer to the second payment
  std::function<std::string(const std::string& id)> repeat;  // the duplicate answer, by order id
};

std::string Uact(web::Handler h, const Pay& p) {
  web::Request r = Get("/customer_api/callbacks/osmp/pscb?uact=payment&cid=" + std::to_string(p.account) +
                       "&sum=" + std::to_string(p.sum) + "&trans=" + p.numbers[0] + "&term=" + p.numbers[1]);
  web::ResponseWriter w;
  h(w, r);
  return w.Body();
}

std::string Eleksnet(const Pay& p) {
  web::Request r = Post("/customer_api/callbacks/osmp/eleksnet",
                        "type=11&reqid=" + std::to_string(p.account) + "&termid=" + p.numbers[0] + "&reqno=" +
                            p.numbers[1] + "&reqdt=" + p.numbers[2] + "&summa=" + std::to_string(p.sum * 100));
  web::ResponseWriter w;
  osmp::EleksnetPush(w, r);
  return w.Body();
}

const Protocol kPscb{"PSCB", "", {"trans", "term"}, [](const Pay& p) { return Uact(osmp::PSCBPush, p); },
                     "status=-3&message=Параметры 'trans' и 'term' принадлежат другому платежу",
                     [](const std::string&) { return std::string("status=1&message=Платеж уже существует"); }};
const Protocol kUnikassa{"Unikassa", "Unikassa:", {"trans", "term"}, [](const Pay& p) { return Uact(osmp::UnikassaPush, p); },
                         kPscb.refusal, kPscb.repeat};
const Protocol kEleksnet{"Eleksnet", "", {"termid", "reqno", "reqdt"}, Eleksnet, "ans_code=45&message=Internal error",
                         [](const std::string& id) {
                           return "ans_code=00&ansid=" + id + "&message=Платёж разрешён/успешная операция";
                         }};

class JoinedIds : public OsmpTest {
 protected:
  void SetUp() override {
    LogPath();
    OsmpTest::SetUp();
    if (HasFatalFailure()) return;
    SetSystems({System("PSCB", Settings()), System("Unikassa", Settings()), System("Eleksnet v3.5", Settings())});
    AddCustomer(1, 501, "first");
    AddCustomer(2, 502, "second");
  }
};

TEST_F(JoinedIds, AnotherPaymentUnderAStoredIdIsRefusedAndNamed) {
  struct Case {
    const char* name;
    const Protocol& protocol;
    Pay first, second;  // their numbers join to one id
  } cases[] = {
      {"account and sum differ", kPscb, {{"12", "345"}, 501, 100}, {{"123", "45"}, 502, 250}},
      {"account differs", kPscb, {{"1000", "55"}, 501, 100}, {{"10005", "5"}, 502, 100}},
      {"sum differs", kPscb, {{"7", "89"}, 501, 100}, {{"78", "9"}, 501, 250}},
      {"another member", kUnikassa, {{"12", "345"}, 501, 100}, {{"123", "45"}, 502, 100}},
      {"Eleksnet, account and sum differ", kEleksnet, {{"T1", "23", "d"}, 501, 100}, {{"T12", "3", "d"}, 502, 250}},
      {"Eleksnet, sum differs", kEleksnet, {{"T2", "4", "2024"}, 501, 100}, {{"T2", "42", "024"}, 501, 250}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Protocol& p = c.protocol;
    const size_t booked = core_.count();
    const std::string paid = p.call(c.first);
    ASSERT_TRUE(paid.starts_with("status=0&summa=") || paid.starts_with("ans_code=00&message=")) << paid;
    ASSERT_EQ(core_.count(), booked + 1);
    std::string id = p.prefix;
    for (const auto& n : c.first.numbers) id += n;
    const auto order = tdb().Scalar("SELECT id FROM payment_orders WHERE transaction_id = '" + id + "'");
    ASSERT_TRUE(order);

    EXPECT_EQ(p.call(c.second), p.refusal);
    // The line names the stored order, both accounts and the second payment's own numbers, quoted.
    std::vector<std::string> named = {"exists with another account or amount", "order id: " + *order + ",",
                                      "stored account: " + std::to_string(c.first.account),
                                      "repeat account: " + std::to_string(c.second.account)};
    for (size_t i = 0; i < p.fields.size(); ++i)
      named.push_back(p.fields[i] + ": \"" + c.second.numbers[i] + "\"");
    EXPECT_EQ(ErrorMessages(named).size(), 1u) << ReadLog();

    // The first payment's own retry is still its repeat.
    EXPECT_EQ(p.call(c.first), p.repeat(*order));
    EXPECT_EQ(core_.count(), booked + 1);
    EXPECT_EQ(Count("transaction_id = '" + id + "'"), "1");
  }
}

}  // namespace

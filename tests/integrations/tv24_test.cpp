// 24TV partner callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http/tv24.h"
#include "common/crypto.h"
#include "common/deadline.h"
#include "payments/terminals/pay_step.h"
#include "integrations/fixture.h"

namespace {

using integrationtest::IntegrationTest;
using integrationtest::Reply;

std::string Basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + common::crypto::Base64Encode(user + ":" + password);
}

const std::string kAuth = Basic("tvuser", "tvpass");

std::string Failure(const std::string& msg) { return "{\"status\":-1,\"errmsg\":\"" + msg + "\"}\n"; }
std::string AuthFailure(const std::string& msg) { return "{\"status\":-1,\"err\":-1,\"errmsg\":\"" + msg + "\"}\n"; }

class Tv24Test : public IntegrationTest {
 protected:
  void On() {
    Setting("24tv_is_enabled", "1");
    Setting("24tv_login", "tvuser");
    Setting("24tv_password", "tvpass");
  }
  integrationtest::Response Post(const std::string& route, const std::string& query, const std::string& body = "",
                                 const std::string& auth = kAuth) {
    std::vector<std::string> headers;
    if (!auth.empty()) headers.push_back(auth);
    return Do("POST", "/customer_api/integrations/24tv/" + route + query, headers, body);
  }
  // A static address of customer `uid` (ip as a 32-bit number).
  void StaticIP(int64_t uid, int64_t link, const std::string& ipNumber) {
    tdb().Exec("INSERT INTO service_links (id, user_id, service_id) VALUES (" + std::to_string(link) + ", " +
               std::to_string(uid) + ", 1)");
    tdb().Exec("INSERT INTO iptraffic_service_links (id, ip_group_id) VALUES (" + std::to_string(link) + ", " +
               std::to_string(link) + ")");
    tdb().Exec("INSERT INTO ip_groups (ip_group_id, ip, mask) VALUES (" + std::to_string(link) + ", " + ipNumber +
               ", -1)");
  }
};

const char* const kRoutes[] = {"auth", "packet", "cont", "delete_subscription"};

TEST_F(Tv24Test, OnlyTheValueOneTurnsTheRoutesOn) {
  for (const char* value : {"", "0", "yes", "true", " 1", "missing"}) {
    tdb().Truncate({"kelm5_settings"});
    if (std::string(value) != "missing") Setting("24tv_is_enabled", value);
    Setting("24tv_login", "tvuser");
    Setting("24tv_password", "tvpass");
    for (const char* route : kRoutes) {
      SCOPED_TRACE(std::string(route) + " with '" + value + "'");
      auto res = Post(route, "?ip=1&phone=1&user_id=1&sum=1&cont_id=1&trf_id=1&message=1&sub_id=1", "{}");
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, std::string(route) == "auth" ? AuthFailure("24tv is disabled") : Failure("24tv is disabled"));
    }
  }
  EXPECT_EQ(core_.count(), 0u);
}

TEST_F(Tv24Test, BasicAuthenticationNeedsBothCredentialsExactly) {
  struct Case {
    std::string login, password;  // settings ("-": no row)
    std::string header;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"tvuser", "tvpass", kAuth, true},
      {"tvuser", "tvpass", "", false},
      {"tvuser", "tvpass", Basic("tvusex", "tvpass"), false},  // same length, one character off
      {"tvuser", "tvpass", Basic("tvuse", "tvpass"), false},
      {"tvuser", "tvpass", Basic("tvuser", "tvpasz"), false},
      {"tvuser", "tvpass", "Authorization: Bearer dHZ1c2VyOnR2cGFzcw==", false},
      {"tvuser", "tvpass", "Authorization: Basic not-base64", false},
      {"", "tvpass", Basic("", "tvpass"), false},
      {"tvuser", "", Basic("tvuser", ""), false},
      {"-", "-", Basic("", ""), false},
  };
  Customer(5, 55, 0, 0, "79001112233");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    tdb().Truncate({"kelm5_settings"});
    Setting("24tv_is_enabled", "1");
    if (cases[i].login != "-") Setting("24tv_login", cases[i].login);
    if (cases[i].password != "-") Setting("24tv_password", cases[i].password);
    auto res = Post("auth", "?ip=10.0.0.1&phone=79001112233", "", cases[i].header);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, cases[i].admitted ? "{\"user_id\":5}\n" : AuthFailure("Basic auth failed"));
  }
}

TEST_F(Tv24Test, AuthFindsTheCustomerByAddressThenByPhone) {
  On();
  Customer(5, 55, 0, 0, "+7 (900) 111-22-33");
  Customer(6, 66, 0, 0, "79002223344");
  StaticIP(6, 600, "167772161");  // 10.0.0.1
  struct Case {
    std::string query;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"?ip=10.0.0.1&phone=79001112233", "{\"user_id\":6}\n"},  // the address wins over the phone
      {"?ip=10.0.0.9&phone=79001112233", "{\"user_id\":5}\n"},  // digits only on both sides
      {"?ip=10.0.0.9&phone=8-800", AuthFailure("User not found")},
      {"?phone=79001112233", AuthFailure("Not found ip in request")},
      {"?ip=10.0.0.1", AuthFailure("Not found phone in request")},
  };
  for (const auto& c : cases) {
    auto res = Post("auth", c.query);
    EXPECT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
  }
}

TEST_F(Tv24Test, PacketConnectsTheBasicAccountOneRequestAtATime) {
  On();
  Customer(5, 55, 0, 0);
  // The stand-in notes how many connections run at once, and holds the first one long enough
  // for a second to arrive if the portal let it through.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, seen = 0;
  core_.SetHandler([&](web::ResponseWriter& w, web::Request&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    if (++seen == 1) cv.wait_for(lock, std::chrono::seconds(1), [&] { return running > 1; });
    --running;
    cv.notify_all();
    w.Write("{}");
  });
  const std::string body =
      R"({"user":{"id":77,"provider_uid":"5"},"packet":{"id":12,"price":"100","name":"Base","is_base":true},"type":"x"})";
  std::vector<std::string> answers(2);
  std::vector<std::thread> partners;
  for (int i = 0; i < 2; ++i) partners.emplace_back([&, i] { answers[i] = Post("packet", "", body).body; });
  for (auto& t : partners) t.join();
  EXPECT_EQ(answers, (std::vector<std::string>(2, "{\"status\":1}\n")));
  EXPECT_EQ(most, 1);
  ASSERT_EQ(core_.count(), 2u);
  EXPECT_EQ(core_.last().path, "/customer/connect_24tv_service");
  EXPECT_EQ(core_.last().body, R"({"account_id":55,"packet_id":12})");
}

// A charge the core is slow to answer holds the packet lock. Others wait for it no longer than
// the lock bound or their own deadline, whichever comes first, and then are refused with nothing
// sent; a request with wrong credentials is refused without waiting at all.
TEST_F(Tv24Test, PacketWaitsForAChargeInProgressOnlyWithinItsBounds) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  On();
  Customer(5, 55, 0, 0);
  // The core holds each charge until let go; shared, as a charge may still arrive after a failure.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto gate = std::make_shared<Hold>();
  core_.SetHandler([gate](web::ResponseWriter& w, web::Request&) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, 30s, [&] { return gate->release; });
    w.Write("{}");
  });
  const auto savedBound = osmp::lockWaitBound;
  osmp::lockWaitBound = 2s;
  const std::string body =
      R"({"user":{"id":77,"provider_uid":"5"},"packet":{"id":12,"price":"100","name":"Base","is_base":true},"type":"x"})";
  // A request as a worker runs it, taken up with `left` of its deadline.
  auto direct = [&](std::chrono::milliseconds left) {
    common::DeadlineScope deadline(Clock::now() + left);
    web::Headers h;
    h.Set("Authorization", "Basic " + common::crypto::Base64Encode("tvuser:tvpass"));
    web::Request r("POST", "/customer_api/integrations/24tv/packet", h, body, "127.0.0.1:40000");
    web::ResponseWriter w;
    http::Packet(w, r);
    return w.Body();
  };
  auto post = [&](const std::string& auth) {
    try {
      return Post("packet", "", body, auth).body;
    } catch (const std::exception& e) {
      return std::string("no answer: ") + e.what();
    }
  };

  std::string held;
  std::thread holder([&] { held = direct(30s); });
  auto letGo = [&] {
    {
      std::lock_guard lock(gate->mu);
      gate->release = true;
    }
    gate->cv.notify_all();
  };
  if (!core_.WaitForRequests(1, 10s)) {
    ADD_FAILURE() << "the first charge never reached the core";
    letGo();
    holder.join();
    osmp::lockWaitBound = savedBound;
    return;
  }

  struct Case {
    const char* name;
    std::function<std::string()> send;
    std::string answer;
    std::chrono::milliseconds within;
  };
  const std::vector<Case> cases = {
      {"another charge", [&] { return post(kAuth); }, Failure("Try again later"), 4s},
      {"a charge with 700 ms left", [&] { return direct(700ms); }, Failure("Try again later"), 1600ms},
      {"wrong credentials", [&] { return post(Basic("tvuser", "wrong")); }, Failure("Basic auth failed"), 2s},
  };
  std::vector<std::string> answers(cases.size());
  std::vector<Clock::duration> took(cases.size());
  std::atomic<size_t> done = 0;
  std::vector<std::thread> callers;
  for (size_t i = 0; i < cases.size(); ++i)
    callers.emplace_back([&, i] {
      const auto t0 = Clock::now();
      answers[i] = cases[i].send();
      took[i] = Clock::now() - t0;
      ++done;
    });
  // The held charge is let go once the others have their answers, or after well past their bounds.
  const auto giveUp = Clock::now() + 12s;
  while (done < cases.size() && Clock::now() < giveUp) std::this_thread::sleep_for(20ms);
  letGo();
  for (auto& t : callers) t.join();
  holder.join();
  osmp::lockWaitBound = savedBound;

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i], cases[i].answer);
    EXPECT_LT(took[i], cases[i].within);
  }
  EXPECT_EQ(held, "{\"status\":1}\n");
  EXPECT_EQ(core_.count(), 1u) << "only the charge that held the lock reached the core";
}

TEST_F(Tv24Test, PacketFailures) {
  On();
  Customer(5, 55, 0, 0);
  core_.SetDefault(Reply::Json(R"({"error":"Packet unknown"})", 400));
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"not json", Failure("Bad request")},
      {R"({"user":{"provider_uid":5}})", Failure("Bad request")},  // a number where a text belongs
      {R"({"user":{"provider_uid":"999"},"packet":{"id":1}})", Failure("Bad request")},
      {R"({"user":{"provider_uid":"x"},"packet":{"id":1}})", Failure("Bad request")},
      {R"({"user":{"provider_uid":"5"},"packet":{"id":1}})", Failure("Packet unknown")},
  };
  for (const auto& c : cases) EXPECT_EQ(Post("packet", "", c.body).body, c.answer) << c.body;
  EXPECT_EQ(core_.count(), 1u);
}

TEST_F(Tv24Test, ContChargesTheSumAndRefusesSumsThatAreNoAmount) {
  On();
  auto res = Post("cont", "?user_id=5&sum=12.5&cont_id=c-1&trf_id=t9&message=Movie%20night");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"id\":\"c-1\",\"status\":1}\n");
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(core_.last().path, "/customer/custom_service_payment");
  EXPECT_EQ(core_.last().body,
            R"({"user_id":5,"mark":"c-1","service_key":"t9","service_name":"Movie night","comment":"Movie night","amount":12.5})");

  struct Case {
    std::string query;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"?sum=1&cont_id=c&trf_id=t&message=m", Failure("Not found user_id in request")},
      {"?user_id=5&cont_id=c&trf_id=t&message=m", Failure("Not found sum in request")},
      {"?user_id=5&sum=1&trf_id=t&message=m", Failure("Not found cont_id in request")},
      {"?user_id=5&sum=1&cont_id=c&message=m", Failure("Not found trf_id in request")},
      {"?user_id=5&sum=1&cont_id=c&trf_id=t", Failure("Not found message in request")},
      {"?user_id=5&sum=abc&cont_id=c&trf_id=t&message=m", Failure("Bad request")},
      {"?user_id=5&sum=0&cont_id=c&trf_id=t&message=m", Failure("Bad request")},
      {"?user_id=5&sum=-3&cont_id=c&trf_id=t&message=m", Failure("Bad request")},
      {"?user_id=5&sum=NaN&cont_id=c&trf_id=t&message=m", Failure("Bad request")},
      {"?user_id=5&sum=Inf&cont_id=c&trf_id=t&message=m", Failure("Bad request")},
      {"?user_id=5&sum=1e999&cont_id=c&trf_id=t&message=m", Failure("Bad request")},
      {"?user_id=5&sum=&cont_id=c&trf_id=t&message=m", Failure("Bad request")},
      // Rounded to hundredths, nothing is left to charge.
      {"?user_id=5&sum=0.004&cont_id=c&trf_id=t&message=m", Failure("Bad request")},
  };
  for (const auto& c : cases) EXPECT_EQ(Post("cont", c.query).body, c.answer) << c.query;
  EXPECT_EQ(core_.count(), 1u);

  // A sum goes to the core in hundredths, rounded once.
  EXPECT_EQ(Post("cont", "?user_id=5&sum=12.345&cont_id=c-2&trf_id=t9&message=m").status, 200);
  ASSERT_EQ(core_.count(), 2u);
  EXPECT_EQ(core_.last().body,
            R"({"user_id":5,"mark":"c-2","service_key":"t9","service_name":"m","comment":"m","amount":12.35})");

  // The core's own refusal text is not passed on.
  core_.SetDefault(Reply::Json(R"({"error":"Insufficient funds"})", 400));
  EXPECT_EQ(Post("cont", "?user_id=5&sum=1&cont_id=c&trf_id=t&message=m").body, Failure("Payment failed"));
}

// A charge goes to one customer: a user_id that is not a customer's id (a positive whole number,
// digits only) is refused and nobody is charged.
TEST_F(Tv24Test, ContAndDeleteRefuseAUserIdThatIsNoCustomersId) {
  On();
  for (const char* user : {"abc", "-1", "0", "1.5", "%207", "7%20", "%2B7", "", "99999999999999999999", "0x7"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(Post("cont", std::string("?user_id=") + user + "&sum=1&cont_id=c&trf_id=t&message=m").body,
              Failure("Bad request"));
    EXPECT_EQ(Post("delete_subscription", std::string("?user_id=") + user + "&sub_id=1",
                   R"({"subscription":{"packet":{"id":12}}})")
                  .body,
              Failure("Bad request"));
  }
  EXPECT_EQ(core_.count(), 0u);
  EXPECT_EQ(Post("delete_subscription", "?user_id=007&sub_id=1", "{}").body, "{\"status\":1,\"errmsg\":\"\"}\n");
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(core_.last().query, "user_id=7&packet_id=0&sub_id=1");
  core_.ClearRequests();
  EXPECT_EQ(Post("cont", "?user_id=007&sum=1&cont_id=c&trf_id=t&message=m").body, "{\"id\":\"c\",\"status\":1}\n");
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_NE(core_.last().body.find(R"("user_id":7,)"), std::string::npos) << core_.last().body;
}

TEST_F(Tv24Test, DeleteSubscriptionRemovesThePacketOfTheBody) {
  On();
  auto res = Post("delete_subscription", "?user_id=5&sub_id=sub-01", R"({"subscription":{"packet":{"id":12}}})");
  EXPECT_EQ(res.body, "{\"status\":1,\"errmsg\":\"\"}\n");
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(core_.last().method, "DELETE");
  EXPECT_EQ(core_.last().path, "/customer/24tv_service");
  EXPECT_EQ(core_.last().query, "user_id=5&packet_id=12&sub_id=sub-01");

  EXPECT_EQ(Post("delete_subscription", "?sub_id=1", "{}").body, Failure("Not found user_id in request"));
  EXPECT_EQ(Post("delete_subscription", "?user_id=5", "{}").body, Failure("Not found sub_id in request"));
  EXPECT_EQ(Post("delete_subscription", "?user_id=5&sub_id=1", "{\"subscription\":").body,
            Failure("Failed parse data"));
  core_.SetDefault(Reply::Json(R"({"error":"No subscription"})", 400));
  EXPECT_EQ(Post("delete_subscription", "?user_id=5&sub_id=1", "{}").body, Failure("Can't remove service"));
  EXPECT_EQ(core_.count(), 2u);
}

}  // namespace

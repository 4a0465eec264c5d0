// Captive-portal registration, the hotspot login that follows it and the keep-alive, over the
// portal's routing table with an smsc stand-in and a stand-in for the billing core.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <regex>
#include <thread>
#include <tuple>
#include <vector>
#include <algorithm>
#include <string>

#include "api/http/captive.h"
#include "caches/captive/number_logins.h"
#include "caches/captive/registration_bounds.h"
#include "fixture.h"
#include "sms/smsc/smsc.h"

namespace logintest {
namespace {

constexpr const char* kPortal = "https://portal.example.org/";
constexpr const char* kCheckPortalLog = "Check customer portal`s log";

// The registration answer as the handlers write it.
std::string Answer(const std::string& status, const std::string& msg) {
  return std::string("{\"URL\":\"") + kPortal + "\",\"client_register_msg\":\"" + msg +
         "\",\"client_register_status\":\"" + status + "\",\"client_tariff_link_msg\":\"\",\"client_tariff_link_status\":\"\"}\n";
}

class Registration : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (HasFatalFailure()) return;
    gw_.SetDefault(Reply::Json(R"({"cnt":1})"));
    http::services.sms = smsc::New({.URL = gw_.url() + "/?", .Login = "l", .Password = "p", .SenderName = "S"});
    captive::internal::SetRegistrationSmsInterval(std::chrono::seconds(60));
    captive::internal::SetRegistrationRate(captive::kRegistrationBurst, captive::kRegistrationRefill);
    captive::internal::SetRegistrationSmsRate(captive::kRegistrationSmsPerMinute,
                                           std::chrono::milliseconds(60'000 / captive::kRegistrationSmsPerMinute));
    http::settings = http::ReadSettings();
  }
  void TearDown() override {
    http::services.sms = nullptr;
    LoginTest::TearDown();
  }
  Response Register(const std::string& phone, int64_t tariff, const std::string& path = "/register_client",
                    const std::vector<std::string>& headers = {}) {
    return Post("/captive_portal" + path,
                "{\"phone\":\"" + phone + "\",\"tariff_data_id\":" + std::to_string(tariff) + "}", headers);
  }
  // The "mes" value of the last SMS, decoded.
  std::string LastSms() {
    for (auto& [k, v] : web::ParseForm(gw_.last().query))
      if (k == "mes") return v;
    return "";
  }

  support::StandIn gw_;
  apitest::ScopedEnv url_{"web_customer_portal_url", kPortal};
  apitest::ScopedEnv template_{"sms_msg_template", "L=LOGIN P=PASS"};
};

TEST_F(Registration, DecisionTable) {
  AddUser(1, "cust", "cust-pw", "79001110000");       // a customer by mobile number
  AddUser(2, "79002220000", "login-pw", "other");     // the phone is this customer's login
  struct {
    const char* name;
    const char* phone;
    int64_t tariff;
    const char* sendToRegistered;
    bool registerFirst;  // a registration of the same phone came before
    int status;
    std::string body;
    const char* sms;  // "": none; "*": the generated password
  } cases[] = {
      {"customer, yes", "79001110000", 1, "yes", false, 200, Answer("ok", "sms is sended one more time"),
       "L=79001110000 P=cust-pw"},
      {"customer, no", "79001110000", 1, "no", false, 200,
       Answer("Already registered", "Client already registered, sms with login/pass sended earlier"), ""},
      {"customer, unset", "79001110000", 0, nullptr, false, 200,
       Answer("Already registered", "Client already registered, sms with login/pass sended earlier"), ""},
      {"tariff 0", "79003330000", 0, "yes", false, 400, Answer("Error", kCheckPortalLog), ""},
      {"new", "79003330000", 4, "no", false, 200, Answer("ok", ""), "*"},
      {"again, yes", "79003330000", 4, "yes", true, 200, Answer("ok", "sms is sended one more time"), "*"},
      {"again, no", "79003330000", 4, "no", true, 200,
       Answer("Already registered", "Client already registered, sms with login/pass sended earlier"), ""},
      {"again, other", "79003330000", 4, "maybe", true, 400, Answer("Error", kCheckPortalLog), ""},
      {"login of a customer", "79002220000", 4, "yes", false, 200,
       Answer("Ok", "User 79002220000 already regged earlier"), ""},
      // The entry holds the customer's stored password: never sent to a phone that is only a login.
      {"login of a customer, again, yes", "79002220000", 4, "yes", true, 200,
       Answer("Ok", "User 79002220000 already regged earlier"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRegistry();
    captive::internal::SetRegistrationSmsInterval(std::chrono::milliseconds(0));
    std::string firstPassword;
    if (c.registerFirst) {
      ASSERT_EQ(Register(c.phone, c.tariff).status, 200);
      firstPassword = captive::Copy(captive::GetTryRegistryCustomer(c.phone)).Password;
    }
    gw_.ClearRequests();
    apitest::ScopedEnv send("send_sms_to_registered", c.sendToRegistered);
    http::settings = http::ReadSettings();
    auto res = Register(c.phone, c.tariff);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");

    const std::string sms = c.sms;
    if (sms.empty()) {
      EXPECT_EQ(gw_.count(), 0u);
      continue;
    }
    ASSERT_EQ(gw_.count(), 1u);
    if (sms != "*") {
      EXPECT_EQ(LastSms(), sms);
      continue;
    }
    auto entry = captive::Copy(captive::GetTryRegistryCustomer(c.phone));
    EXPECT_TRUE(std::regex_match(entry.Password, std::regex("[0-9a-f]{8}"))) << entry.Password;
    if (c.registerFirst) {
      EXPECT_EQ(entry.Password, firstPassword);
    }
    EXPECT_EQ(LastSms(), "L=" + std::string(c.phone) + " P=" + entry.Password);
    EXPECT_TRUE(entry.SmsSended);
    EXPECT_EQ(entry.ClientTariffID, 4);
  }
  // The customer whose login is the phone can log in with its password afterwards: the entry
  // names the customer and holds no password of its own.
  auto entry = captive::Copy(captive::GetTryRegistryCustomer("79002220000"));
  EXPECT_EQ(entry.CustomerID, 2);
  EXPECT_EQ(entry.Password, "");
  EXPECT_FALSE(entry.SmsSended);
}

// A registration whose SMS failed is an earlier registration like any other: its password is
// sent again only when re-sends are asked for, and a phone gets one SMS a minute.
TEST_F(Registration, FailedSmsIsSentAgainOnlyWhenAskedAndAPhoneGetsOneSmsAMinute) {
  apitest::ScopedEnv send("send_sms_to_registered", "no");
  http::settings = http::ReadSettings();
  gw_.SetDefault(Reply::Json(R"({"error_code":8,"error":"x"})"));
  auto res = Register("79005550000", 1);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Answer("Error", "Check log"));
  auto entry = captive::Copy(captive::GetTryRegistryCustomer("79005550000"));
  EXPECT_FALSE(entry.SmsSended);

  // Re-sends not asked for: nothing is sent.
  gw_.SetDefault(Reply::Json(R"({"cnt":1})"));
  gw_.ClearRequests();
  captive::internal::SetRegistrationSmsInterval(std::chrono::milliseconds(0));
  res = Register("79005550000", 1);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, Answer("Already registered", "Client already registered, sms with login/pass sended earlier"));
  EXPECT_EQ(gw_.count(), 0u);

  // Asked for: the password of the first registration, once a minute.
  apitest::ScopedEnv yes("send_sms_to_registered", "yes");
  http::settings = http::ReadSettings();
  res = Register("79005550000", 1);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, Answer("ok", "sms is sended one more time"));
  ASSERT_EQ(gw_.count(), 1u);
  EXPECT_EQ(LastSms(), "L=79005550000 P=" + entry.Password);
  captive::internal::SetRegistrationSmsInterval(std::chrono::seconds(60));
  ASSERT_EQ(Register("79005550000", 1).status, 200);
  res = Register("79005550000", 1);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Answer("Error", kCheckPortalLog));
  EXPECT_EQ(gw_.count(), 2u);

  // Whether the phone has meanwhile become a customer's login cannot be read: nothing is sent.
  captive::internal::SetRegistrationSmsInterval(std::chrono::milliseconds(0));
  tdb().Exec("RENAME TABLE users TO users_away");
  res = Register("79005550000", 1);
  tdb().Exec("RENAME TABLE users_away TO users");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Answer("Error", kCheckPortalLog));
  EXPECT_EQ(gw_.count(), 2u);
}

// The plain route finds the customer whose mobile number the phone is, exactly as stored, as
// that customer stands now: a number changed or a customer deleted since the numbers were read
// is nobody's, a customer added since is found, and of two customers whose numbers have the same
// digits the one written as the phone is; a number changed to is found once the numbers are
// read again.
TEST_F(Registration, ACustomerByMobileNumberAsTheCustomerStandsNow) {
  AddUser(41, "c41", "pw41", "+7 (900) 777-41-41");
  AddUser(42, "c42", "pw42", "79007774242");
  AddUser(43, "c43", "pw43", "79007774343");
  AddUser(44, "c44", "pw44", "+7 900 777-45-45");
  AddUser(45, "c45", "pw45", "79007774545");
  ResetRegistry();
  tdb().Exec("UPDATE users SET mobile_telephone = '79007779999' WHERE id = 42");
  tdb().Exec("UPDATE users SET is_deleted = 1 WHERE id = 43");
  AddUser(46, "c46", "pw46", "79007774646");
  apitest::ScopedEnv send("send_sms_to_registered", "yes");
  http::settings = http::ReadSettings();
  captive::internal::SetRegistrationSmsInterval(std::chrono::milliseconds(0));
  struct {
    const char* phone;
    const char* sms;  // the customer's: its mobile and password; nullptr: a new registration's
  } cases[] = {
      {"+7 (900) 777-41-41", "L=+7 (900) 777-41-41 P=pw41"},
      {"79007774141", nullptr},  // the digits alone are not the number as stored
      {"79007774242", nullptr},  // changed since
      {"79007774343", nullptr},  // deleted since
      {"79007774646", "L=79007774646 P=pw46"},  // added since
      {"79007774545", "L=79007774545 P=pw45"},
      {"+7 900 777-45-45", "L=+7 900 777-45-45 P=pw44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    gw_.ClearRequests();
    auto res = Register(c.phone, 1);
    ASSERT_EQ(gw_.count(), 1u) << res.body;
    if (c.sms) {
      EXPECT_EQ(res.body, Answer("ok", "sms is sended one more time"));
      EXPECT_EQ(LastSms(), c.sms);
      EXPECT_EQ(captive::GetTryRegistryCustomer(c.phone), nullptr);
      continue;
    }
    EXPECT_EQ(res.body, Answer("ok", ""));
    EXPECT_TRUE(std::regex_match(LastSms(), std::regex("L=" + std::string(c.phone) + " P=[0-9a-f]{8}"))) << LastSms();
  }
  gw_.ClearRequests();
  ASSERT_TRUE(captive::internal::RebuildNumberLogins());
  EXPECT_EQ(Register("79007779999", 1).body, Answer("ok", "sms is sended one more time"));
  ASSERT_EQ(gw_.count(), 1u);
  EXPECT_EQ(LastSms(), "L=79007779999 P=pw42");
}

TEST_F(Registration, MikrotikDifferences) {
  AddUser(1, "cust", "cust-pw", "79001110000");
  apitest::ScopedEnv send("send_sms_to_registered", "no");
  http::settings = http::ReadSettings();
  struct {
    const char* phone;
    int64_t tariff;
    int status;
    std::string body;
  } cases[] = {
      {"+7 (900) 444-00-00", 0, 200, Answer("ok", "")},
      // No step for customers found by mobile number: a new registration.
      {"79001110000", 0, 200, Answer("ok", "")},
      {"abc", 1, 400, Answer("Error", "phone number is failed format .must be countryCodeOperatorPrefixNum , "
                                      "(example 79123456789)")},
      {"", 1, 400, Answer("Error", "phone number is failed format .must be countryCodeOperatorPrefixNum , "
                                   "(example 79123456789)")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.phone);
    auto res = Register(c.phone, c.tariff, "/mikrotik/register");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_EQ(Register("", 1).body, Answer("Error", "Phone length is zero"));
}

TEST_F(Registration, BodyAsFormValueOnlyWithTheExactType) {
  const std::string form = "body=" + web::QueryEscape(R"({"phone":"79006660000","tariff_data_id":2})");
  auto res = Post("/captive_portal/register_client", form,
                  {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8"});
  EXPECT_EQ(res.body, Answer("ok", ""));
  res = Post("/captive_portal/register_client", form, {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Answer("Error", "Decoding body error"));
  EXPECT_EQ(Post("/captive_portal/register_client", R"({"phone":5})").body, Answer("Error", "Decoding body error"));
}

TEST_F(Registration, UnconfirmedRegistrationsExpireAfterADay) {
  auto old = [](const std::string& login, bool used) {
    auto e = std::make_shared<core::HotSpotUser>();
    e->Login = login;
    e->Password = "x";
    e->LastUpdate = std::chrono::system_clock::now() - std::chrono::hours(25);
    e->IsCardUser = used;
    if (used) e->IPaddress = "10.0.0.1";
    return e;
  };
  captive::SetTryRegistryCustomer(old("never-used", false));
  captive::SetTryRegistryCustomer(old("logged-in", true));
  ASSERT_EQ(Register("79007770000", 1).status, 200);
  // The sweeper drops them, not a registration: a registration costs the same however many
  // numbers are stored.
  EXPECT_NE(captive::GetTryRegistryCustomer("never-used"), nullptr);
  captive::internal::Sweep(std::chrono::system_clock::now());
  EXPECT_EQ(captive::GetTryRegistryCustomer("never-used"), nullptr);
  EXPECT_NE(captive::GetTryRegistryCustomer("logged-in"), nullptr);
  EXPECT_NE(captive::GetTryRegistryCustomer("79007770000"), nullptr);
}

// A phone is written with digits, an optional leading plus and the usual separators, and is
// not long; anything else is refused before it is looked up, stored, sent or logged whole.
TEST_F(Registration, PhoneIsAPhone) {
  const std::string bad =
      Answer("Error", "phone number is failed format .must be countryCodeOperatorPrefixNum , (example 79123456789)");
  const std::string mib(1u << 20, '7');
  struct {
    std::string phone;  // as written in the JSON text
    bool ok;
  } cases[] = {
      {"79123456789", true},
      {"+79123456789", true},
      {"+7 (912) 345-67-89", true},
      {"123456789012345678901234", true},  // 24 characters
      {"1234567890123456789012345", false},
      {"+", false},
      {"abc", false},
      {"7+9123456789", false},
      {"++79123456789", false},
      {"79123456789 ext", false},
      {"7912\\n3456789", false},
      {"79123456789;", false},
      {"\\u0667\\u0669\\u0661", false},  // digits of another script
      {mib, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone.substr(0, 40));
    for (const char* path : {"/register_client", "/mikrotik/register"}) {
      SCOPED_TRACE(path);
      ResetRegistry();
      captive::internal::SetRegistrationSmsInterval(std::chrono::milliseconds(0));
      captive::internal::SetRegistrationRate(captive::kRegistrationBurst, captive::kRegistrationRefill);
      gw_.ClearRequests();
      LogCapture log;
      auto res = Register(c.phone, 4, path);
      if (!c.ok) {
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(res.body, bad);
        EXPECT_EQ(gw_.count(), 0u);
        EXPECT_LT(log.Raw().size(), 4096u);
        continue;
      }
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, Answer("ok", ""));
      EXPECT_EQ(gw_.count(), 1u);
      EXPECT_NE(captive::GetTryRegistryCustomer(c.phone), nullptr);
      // The log has the number masked: its head and its last two characters.
      const std::string masked =
          c.phone.substr(0, 4) + std::string(c.phone.size() - 6, '*') + c.phone.substr(c.phone.size() - 2);
      EXPECT_EQ(log.Raw().find(c.phone), std::string::npos);
      EXPECT_EQ(log.With("New client : " + masked + " wanna regist").size(), 1u) << log.Raw();
    }
  }
  // An empty phone keeps the plain route's own refusal.
  EXPECT_EQ(Register("", 4).body, Answer("Error", "Phone length is zero"));
  EXPECT_EQ(Register("", 4, "/mikrotik/register").body, bad);
}

// Registrations of one client address, as the proxy gives it, are bounded in rate across both
// routes; every attempt counts, and other addresses go on.
TEST_F(Registration, RegistrationsPerAddressAreBounded) {
  apitest::ScopedEnv send("send_sms_to_registered", "no");
  http::settings = http::ReadSettings();
  captive::internal::SetRegistrationRate(3, std::chrono::hours(1));
  EXPECT_EQ(Register("79000000001", 1, "/register_client", {"X-Real-Ip: 10.1.0.1"}).status, 200);
  // A port does not make another address, nor does a proxy's list.
  EXPECT_EQ(Register("bad", 1, "/mikrotik/register", {"X-Real-Ip: 10.1.0.1:5000"}).status, 400);
  EXPECT_EQ(Register("79000000002", 1, "/mikrotik/register", {"X-Forwarded-For: 10.1.0.1, 10.9.9.9"}).status, 200);
  for (const char* path : {"/register_client", "/mikrotik/register"}) {
    SCOPED_TRACE(path);
    auto res = Register("79000000003", 1, path, {"X-Real-Ip: 10.1.0.1"});
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, Answer("Error", "Too many registrations from this address, try again later"));
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
    const int64_t retry = std::atoll(res.headers.Get("Retry-After").c_str());
    EXPECT_GT(retry, 3000);
    EXPECT_LE(retry, 3600);
  }
  EXPECT_EQ(captive::GetTryRegistryCustomer("79000000003"), nullptr);
  EXPECT_EQ(gw_.count(), 2u);

  EXPECT_EQ(Register("79000000004", 1, "/register_client", {"X-Real-Ip: 10.1.0.2"}).status, 200);
  EXPECT_EQ(Register("79000000005", 1, "/register_client", {"X-Forwarded-For: 10.1.0.3, 10.1.0.1"}).status, 200);
  EXPECT_EQ(Register("79000000006", 1).status, 200);  // the peer
}

// Registrations of one source network are bounded in rate across both routes, every attempt
// counting, but a party of its addresses that spends the bound leaves the network's addresses
// that have not registered in its episode their part: a quarter, no more.
TEST_F(Registration, RegistrationsPerNetworkKeepAPartForAddressesThatHaveNotRegistered) {
  apitest::ScopedEnv send("send_sms_to_registered", "no");
  http::settings = http::ReadSettings();
  captive::internal::SetRegistrationRate(1000, std::chrono::milliseconds(1));
  captive::internal::SetRegistrationNetworkRate(8, std::chrono::hours(1));
  struct Restore {
    ~Restore() {
      captive::internal::SetRegistrationNetworkRate(captive::kRegistrationNetworkBurst,
                                                    captive::kRegistrationNetworkRefill);
    }
  } restore;
  const std::string fromNetwork = Answer("Error", "Too many registrations from this network, try again later");
  // The party: six addresses of 10.7.0.0/24 spend all the network leaves them, refused numbers too.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Register("bad", 1, "/mikrotik/register", {"X-Real-Ip: 10.7.0." + std::to_string(i + 1)}).status, 400);
  for (const char* path : {"/register_client", "/mikrotik/register"}) {
    auto res = Register("79000000011", 1, path, {"X-Real-Ip: 10.7.0.1"});
    EXPECT_EQ(res.status, 429) << path;
    EXPECT_EQ(res.body, fromNetwork) << path;
  }
  // Two guests of the venue at addresses of their own register; a third finds the network spent.
  EXPECT_EQ(Register("79000000012", 1, "/register_client", {"X-Real-Ip: 10.7.0.50"}).status, 200);
  EXPECT_EQ(Register("79000000013", 1, "/mikrotik/register", {"X-Real-Ip: 10.7.0.51"}).status, 200);
  auto res = Register("79000000014", 1, "/register_client", {"X-Real-Ip: 10.7.0.52"});
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, fromNetwork);
  EXPECT_GT(std::atoll(res.headers.Get("Retry-After").c_str()), 3000);
  EXPECT_EQ(captive::GetTryRegistryCustomer("79000000014"), nullptr);
  EXPECT_EQ(gw_.count(), 2u);
  // Another network goes on.
  EXPECT_EQ(Register("79000000015", 1, "/register_client", {"X-Real-Ip: 10.8.0.1"}).status, 200);
}

// One number is one registration and one SMS a minute however it is written: its digits count.
// A later spelling finds the first registration, whose password and login it is sent again.
TEST_F(Registration, OneNumberInAnySpellingIsOneRegistration) {
  apitest::ScopedEnv send("send_sms_to_registered", "yes");
  http::settings = http::ReadSettings();
  const char* spellings[] = {"79123456789",     "+7 912 345-67-89", "7-9123456789", "(7)9123456789",
                             "+79123456789",    "7 9123456789",     "79 123456789", "7912-345-67-89"};
  ASSERT_EQ(Register(spellings[0], 1).body, Answer("ok", ""));
  const auto entry = captive::GetTryRegistryCustomer(spellings[0]);
  ASSERT_NE(entry, nullptr);
  for (const char* phone : spellings) {
    SCOPED_TRACE(phone);
    for (const char* path : {"/register_client", "/mikrotik/register"}) {
      if (phone != spellings[0]) {
        auto res = Register(phone, 1, path);
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(res.body, Answer("Error", kCheckPortalLog));
      }
    }
    EXPECT_EQ(captive::GetTryRegistryCustomer(phone), entry);
  }
  EXPECT_EQ(gw_.count(), 1u);

  // A minute later another spelling gets the first password again, at the first login.
  captive::internal::SetRegistrationSmsInterval(std::chrono::milliseconds(0));
  EXPECT_EQ(Register(spellings[1], 1).body, Answer("ok", "sms is sended one more time"));
  ASSERT_EQ(gw_.count(), 2u);
  EXPECT_EQ(LastSms(), "L=79123456789 P=" + captive::Copy(entry).Password);

  // A number that is a customer's login holds that customer's password: no spelling has it sent.
  AddUser(2, "79002220000", "login-pw", "other");
  EXPECT_EQ(Register("79002220000", 4).body, Answer("Ok", "User 79002220000 already regged earlier"));
  EXPECT_EQ(Register("+7 900 222-00-00", 4).body, Answer("Ok", "User +7 900 222-00-00 already regged earlier"));
  EXPECT_EQ(gw_.count(), 2u);
}

// An IPv6 client picks any address of its /64, so the network counts as one address; an
// IPv4-mapped address is its IPv4 address.
TEST_F(Registration, RegistrationsPerAddressCountAnIPv6NetworkOnce) {
  apitest::ScopedEnv send("send_sms_to_registered", "no");
  http::settings = http::ReadSettings();
  captive::internal::SetRegistrationRate(1, std::chrono::hours(1));
  struct {
    const char* address;  // X-Real-Ip
    bool first;           // the first of its bucket: served
  } cases[] = {
      {"2001:db8:1:2::1", true},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", false},
      {"[2001:db8:1:2::3]:443", false},
      {"2001:0DB8:0001:0002:0000:0000:0000:0004", false},
      {"2001:db8:1:3::1", true},
      {"2001:db8:2:2::1", true},
      {"2001:db8:1:3:8000::1", false},
      {"10.1.0.1", true},
      {"::ffff:10.1.0.1", false},
      {"::ffff:10.1.0.2", true},
      {"10.1.0.2", false},
      {"not an address", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto res = Register("7900100000" + std::to_string(n++), 1, "/register_client",
                        {std::string("X-Real-Ip: ") + c.address});
    EXPECT_EQ(res.status, c.first ? 200 : 429) << res.body;
  }
}

// The registration SMS of the whole portal are bounded: at the bound every number and address
// is served, one past it a registration that needs an SMS is refused with 429 and leaves
// nothing behind, once logged with the networks that sent the most; a registration that needs
// none is still served.
TEST_F(Registration, RegistrationSmsOfThePortalAreBounded) {
  apitest::ScopedEnv send("send_sms_to_registered", "no");
  http::settings = http::ReadSettings();
  constexpr int kBound = 12;  // a network's share: 3
  captive::internal::SetRegistrationSmsRate(kBound, std::chrono::hours(1));
  LogCapture log;
  // Three networks at their share, one with two and one with one.
  const char* clients[kBound] = {"10.2.0.1",        "10.2.0.2",        "10.2.0.3",         "2001:db8:5:1::1",
                                 "2001:db8:5:2::1", "2001:db8:5:3::1", "::ffff:10.2.3.1",  "10.2.3.2",
                                 "10.2.3.1",        "10.2.4.1",        "10.2.4.2",         "10.2.5.1"};
  for (int i = 0; i < kBound; ++i) {
    auto res = Register("790020000" + std::to_string(10 + i), 1, "/register_client",
                        {std::string("X-Real-Ip: ") + clients[i]});
    EXPECT_EQ(res.body, Answer("ok", "")) << clients[i];
  }
  EXPECT_EQ(gw_.count(), size_t{kBound});
  int past = 0;
  for (const char* path : {"/register_client", "/mikrotik/register"}) {
    SCOPED_TRACE(path);
    const std::string phone = "7900299999" + std::to_string(++past);
    auto res = Register(phone, 1, path, {"X-Real-Ip: 10.2.1" + std::to_string(past) + ".1"});
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, Answer("Error", "Too many registrations, try again later"));
    const int64_t retry = std::atoll(res.headers.Get("Retry-After").c_str());
    EXPECT_GT(retry, 3000);
    EXPECT_LE(retry, 3600);
    EXPECT_EQ(captive::GetTryRegistryCustomer(phone), nullptr);
  }
  EXPECT_EQ(gw_.count(), size_t{kBound});
  // The registered are still registered, and one that needs no SMS is answered as ever.
  EXPECT_NE(captive::GetTryRegistryCustomer("79002000010"), nullptr);
  EXPECT_EQ(Register("79002000010", 1, "/register_client", {"X-Real-Ip: 10.2.2.1"}).body,
            Answer("Already registered", "Client already registered, sms with login/pass sended earlier"));
  const auto lines = log.With("Registration SMS at the bound");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(log.Raw().find(R"("level":"error","msg":")" + lines[0]), std::string::npos) << lines[0];
  for (const char* busiest : {"10.2.0.0/24 (3)", "2001:db8:5::/48 (3)", "10.2.3.0/24 (3)"})
    EXPECT_NE(lines[0].find(busiest), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("10.2.4.0"), std::string::npos) << lines[0];
}

// A source network (an IPv4 /24, an IPv6 /48, an IPv4-mapped address as its IPv4 one) takes at
// most its share of the portal's registration SMS; another network is served as ever.
TEST_F(Registration, RegistrationSmsOfOneNetworkAreItsShare) {
  apitest::ScopedEnv send("send_sms_to_registered", "no");
  http::settings = http::ReadSettings();
  struct {
    const char* first;   // X-Real-Ip of a registration that takes the network's one SMS
    const char* second;  // X-Real-Ip of the next
    bool sameNetwork;
  } cases[] = {
      {"198.18.7.1", "198.18.7.254", true},
      {"198.18.7.1", "198.18.8.1", false},
      {"198.18.7.1", "::ffff:198.18.7.9", true},
      {"[::ffff:198.18.7.9]:443", "198.18.7.2", true},
      {"2001:db8:7:1::1", "2001:db8:7:ffff::1", true},
      {"2001:db8:7::1", "2001:db8:8::1", false},
      {"2001:db8:7:1::1", "2001:db9:7:1::1", false},
      {"not an address", "another text", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    // A network's share of four: one at once, then one in four hours.
    captive::internal::SetRegistrationSmsRate(4, std::chrono::hours(1));
    LogCapture log;
    auto res = Register("790030000" + std::to_string(10 + n++), 1, "/register_client",
                        {std::string("X-Real-Ip: ") + c.first});
    EXPECT_EQ(res.status, 200) << res.body;
    const std::string phone = "790030000" + std::to_string(10 + n++);
    res = Register(phone, 1, "/mikrotik/register", {std::string("X-Real-Ip: ") + c.second});
    if (!c.sameNetwork) {
      EXPECT_EQ(res.status, 200) << res.body;
      continue;
    }
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, Answer("Error", "Too many registrations from this network, try again later"));
    const int64_t retry = std::atoll(res.headers.Get("Retry-After").c_str());
    EXPECT_GT(retry, 4 * 3600 - 60);
    EXPECT_LE(retry, 4 * 3600);
    EXPECT_EQ(captive::GetTryRegistryCustomer(phone), nullptr);
    EXPECT_EQ(log.With("Registration SMS to network ").size(), 1u);
  }
}

// One network floods registrations with fresh numbers from many addresses while visitors of
// other networks come: the network gets no more than its share of the portal's SMS, and the
// visitors register. The portal's own figures at ten times their pace: 60 SMS at once, then one
// per 100 ms (a network's share 15 at once, then one per 400 ms), an address 20 at once, then one
// per 300 ms; the flood 50 a second, a visitor every 250 ms once the portal's burst would be
// spent by a flood that had it all.
TEST_F(Registration, OneNetworkFloodingLeavesTheOthersTheirSms) {
  apitest::ScopedEnv send("send_sms_to_registered", "no");
  http::settings = http::ReadSettings();
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto hex = [](int i) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", i);
    return std::string(text);
  };
  struct {
    const char* name;
    std::function<std::string(int)> flooder;  // the address of the flood's i-th registration
    std::function<std::string(int)> visitor;  // of the i-th visitor, each of a network of its own
    const char* network;                      // the flood's, as the log names it
  } cases[] = {
      {"20 addresses of one IPv4 /24, some written IPv4-mapped",
       [](int i) { return (i % 3 ? "198.18.7." : "::ffff:198.18.7.") + std::to_string(i % 20 + 1); },
       [](int i) { return "192.0." + std::to_string(10 + i) + ".7"; }, "198.18.7.0/24"},
      {"40 /64s of one IPv6 /48", [&](int i) { return "2001:db8:7:" + hex(i % 40 + 1) + "::1"; },
       [&](int i) { return "2001:db8:" + hex(0x100 + i) + "::5"; }, "2001:db8:7::/48"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++row;
    captive::internal::SetRegistrationSmsRate(60, 100ms);
    captive::internal::SetRegistrationRate(20, 300ms);
    LogCapture log;
    std::atomic<bool> over{false};
    std::atomic<int> floodRequests{0}, floodSent{0};
    const auto start = Clock::now();
    std::thread flood([&] {
      for (int i = 0; !over; ++i) {
        std::this_thread::sleep_until(start + i * 20ms);
        auto res = Register("79" + std::to_string(row) + "1" + std::to_string(1'000'000 + i), 1, "/mikrotik/register",
                            {"X-Real-Ip: " + c.flooder(i)});
        ++floodRequests;
        if (res.status == 200) ++floodSent;
      }
    });
    int registered = 0;
    std::string refusals;
    for (int v = 0; v < 10; ++v) {
      std::this_thread::sleep_until(start + 3s + v * 250ms);
      auto res = Register("79" + std::to_string(row) + "2" + std::to_string(1'000'000 + v), 1, "/register_client",
                          {"X-Real-Ip: " + c.visitor(v)});
      if (res.status == 200) ++registered;
      else refusals += std::to_string(res.status) + " " + res.body;
    }
    over = true;
    flood.join();
    const auto took = Clock::now() - start;
    EXPECT_GE(registered, 7) << refusals;
    // The share: 15 at once, then one per 400 ms; one more for a refill as the flood ended.
    EXPECT_LE(floodSent.load(), 15 + took / 400ms + 1)
        << "of " << floodRequests.load() << " in " << (took / 1ms) << " ms";
    EXPECT_GT(floodRequests.load(), floodSent.load());
    EXPECT_EQ(log.With(std::string("Registration SMS to network ") + c.network + " refused").size(), 1u);
    EXPECT_TRUE(log.With("Registration SMS at the bound").empty());
  }
}

// Flooding networks against visitors of quiet ones at the portal's own figures, on a clock of the
// test's own (every request passes the address, number, network and portal bounds as a
// registration does): each flooding network asks 20 times a second, every request with a new
// number, from a new /64 of its /48 or from one of three addresses of its /24; from 3 s on,
// when the flood has had the portal's burst, a visitor of a fresh IPv4 /24 comes every 2 s for
// 60 s, the flood's first sends leaving the window meanwhile. At
// least 27 of the 30 visitors get their SMS in every row, and in no stretch of time do more SMS
// go out than the portal's allowance for it (60 at once, then one a second).
TEST(RegistrationSmsAtTheBound, QuietNetworksAreServedWhileAnyNumberFlood) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  struct {
    const char* name;
    int networks;
    bool v6;
  } rows[] = {{"1 /48", 1, true}, {"4 /48s", 4, true}, {"8 /48s", 8, true}, {"8 /24s of 3 addresses", 8, false}};
  auto hex = [](int i) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", i);
    return std::string(text);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    captive::internal::SetRegistrationSmsInterval(60s);
    captive::internal::SetRegistrationRate(captive::kRegistrationBurst, captive::kRegistrationRefill);
    captive::internal::SetRegistrationSmsRate(captive::kRegistrationSmsPerMinute, 1000ms);
    // Every request in time order: (time, flooding network or -1 for a visitor, its count).
    // A flooder's requests come at 20 a second on average, each somewhen in its 50 ms.
    std::mt19937 random(7);
    std::vector<std::tuple<Clock::duration, int, int>> requests;
    for (int f = 0; f < row.networks; ++f)
      for (int i = 0; i * 50ms < 64s; ++i)
        requests.emplace_back(i * 50ms + std::chrono::microseconds(random() % 50'000), f, i);
    for (int v = 0; v < 30; ++v) requests.emplace_back(3s + v * 2s + 7ms, -1, v);
    std::sort(requests.begin(), requests.end());
    const auto start = Clock::now();
    std::vector<Clock::duration> sent;
    int served = 0;
    for (const auto& [at, f, i] : requests) {
      std::string phone, client;
      if (f < 0) {
        phone = "7960" + std::to_string(1'000'000 + i);
        client = "100.64." + std::to_string(i) + ".7";
      } else {
        phone = "795" + std::to_string(f) + std::to_string(1'000'000 + i);
        client = row.v6 ? "2001:db8:a" + hex(f) + ":" + hex(i) + "::1"
                        : "198.18." + std::to_string(10 + f) + "." + std::to_string(i % 3 + 1);
      }
      if (!captive::internal::AllowRegistrationSmsAt(phone, client, start + at)) continue;
      sent.push_back(at);
      served += f < 0;
    }
    EXPECT_GE(served, 27) << "of 30 visitors; " << sent.size() << " SMS in all";
    for (size_t a = 0; a < sent.size(); ++a)
      for (size_t b = a; b < sent.size(); ++b)
        ASSERT_LE(int64_t(b - a + 1), captive::kRegistrationSmsPerMinute + (sent[b] - sent[a]) / 1s)
            << "SMS " << a << " to " << b;
  }
  captive::internal::SetRegistrationSmsRate(captive::kRegistrationSmsPerMinute, 1000ms);
  captive::internal::SetRegistrationRate(captive::kRegistrationBurst, captive::kRegistrationRefill);
}

TEST_F(Registration, TariffList) {
  auto res = Get("/captive_portal/client_tariffs");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]\n");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
}

class HotspotLogin : public Registration {
 protected:
  Response Login(const std::string& body, const std::vector<std::string>& headers = {}) {
    return Client(server_->port()).Do("PUT", "/customer_api/captive_portal/client_login_action", headers, body);
  }
  std::vector<support::Recorded> CoreCalls() { return core_.requests(); }
};

TEST_F(HotspotLogin, RegisteredVisitorThenCustomer) {
  ASSERT_EQ(Register("79008880000", 3).status, 200);
  const std::string password = captive::Copy(captive::GetTryRegistryCustomer("79008880000")).Password;
  core_.SetDefault(Reply::Json(R"({"user_id":0})"));

  const std::string ok = "{\"client_register_status\":\"OK\",\"result\":\"\",\"result_msg\":\"\"}\n";
  LogCapture log;
  auto res = Login(R"({"login":"79008880000","password":")" + password + "\"}", {"X-Real-Ip: 10.5.0.7:5555"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, ok);
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(core_.last().path, "/settings/init_hs_session");
  auto entry = captive::Copy(captive::GetTryRegistryCustomer("79008880000"));
  EXPECT_EQ(entry.IPaddress, "10.5.0.7");
  EXPECT_TRUE(entry.IsCardUser);
  EXPECT_EQ(entry.Key.size(), 36u);
  EXPECT_EQ(log.With(R"(New user "79008880000" with Key: )"),
            std::vector<std::string>{R"(New user "79008880000" with Key: )" + entry.Key.substr(0, 4) +
                                     "**** registered and added"});
  EXPECT_EQ(log.Raw().find(entry.Key), std::string::npos);

  // Once the core made the visitor a customer, a login refreshes the session and keeps the key.
  AddUser(5, "79008880000", "core-made-pw");
  res = Login(R"({"login":"79008880000","password":")" + password + R"(","ip_address":"10.5.0.8"})");
  EXPECT_EQ(res.body, ok);
  ASSERT_EQ(core_.count(), 2u);
  EXPECT_EQ(core_.last().path, "/settings/refresh_hs_session");
  EXPECT_EQ(captive::Copy(captive::GetTryRegistryCustomer("79008880000")).Key, entry.Key);

  // A refused refresh fails the login; the entry keeps the new address.
  core_.SetDefault(Reply::Text("refused", 400));
  res = Login(R"({"login":"79008880000","password":")" + password + R"(","ip_address":"10.5.0.9"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Answer("Error", "Fail with Hot Spot Session Update"));
  EXPECT_EQ(captive::Copy(captive::GetTryRegistryCustomer("79008880000")).IPaddress, "10.5.0.9");
}

// A registration that holds a customer's password goes with that customer: once the billing has
// renamed or deleted the customer, no spelling of the number has the password sent, by either
// route and whatever send_sms_to_registered says; the number registers as a free one (a
// generated password, sent to it), and the former password no longer logs in there.
TEST_F(HotspotLogin, ACustomersPasswordNeverGoesToItsFormerLogin) {
  struct {
    const char* path;
    const char* sendToRegistered;
  } cases[] = {{"/register_client", "yes"},
               {"/register_client", "no"},
               {"/mikrotik/register", "yes"},
               {"/mikrotik/register", "no"}};
  const struct {
    const char* digits;
    const char* written;
    const char* formerPassword;
  } numbers[] = {{"79005553131", "+7 (900) 555-31-31", "secret31"}, {"79005553232", "+7 (900) 555-32-32", "secret32"}};
  // Every registration here comes from one address.
  captive::internal::SetRegistrationRate(1'000, std::chrono::milliseconds(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ", send_sms_to_registered " + c.sendToRegistered);
    tdb().Exec("DELETE FROM users WHERE id IN (31, 32)");
    AddUser(31, "+7 (900) 555-31-31", "secret31", "79990000031");
    AddUser(32, "+7 (900) 555-32-32", "secret32", "79990000032");
    ResetRegistry();
    captive::internal::SetRegistrationSmsInterval(std::chrono::milliseconds(0));
    apitest::ScopedEnv send("send_sms_to_registered", c.sendToRegistered);
    http::settings = http::ReadSettings();
    gw_.ClearRequests();
    for (const auto& n : numbers)
      EXPECT_EQ(Register(n.digits, 4, c.path).body, Answer("Ok", "User " + std::string(n.digits) + " already regged earlier"));
    EXPECT_EQ(gw_.count(), 0u);

    tdb().Exec("UPDATE users SET login = 'renamed-31' WHERE id = 31");
    tdb().Exec("UPDATE users SET is_deleted = 1 WHERE id = 32");
    for (const auto& n : numbers) {
      SCOPED_TRACE(n.digits);
      const size_t before = gw_.count();
      EXPECT_EQ(Register(n.digits, 4, c.path).body, Answer("ok", ""));
      ASSERT_EQ(gw_.count(), before + 1);
      const auto entry = captive::Copy(captive::GetTryRegistryCustomer(n.digits));
      EXPECT_TRUE(std::regex_match(entry.Password, std::regex("[0-9a-f]{8}"))) << entry.Password;
      EXPECT_EQ(LastSms(), "L=" + std::string(n.digits) + " P=" + entry.Password);

      const bool yes = std::string(c.sendToRegistered) == "yes";
      EXPECT_EQ(Register(n.written, 4, c.path).body,
                yes ? Answer("ok", "sms is sended one more time")
                    : Answer("Already registered", "Client already registered, sms with login/pass sended earlier"));
      EXPECT_EQ(gw_.count(), before + (yes ? 2 : 1));
      EXPECT_EQ(LastSms(), "L=" + std::string(n.digits) + " P=" + entry.Password);

      for (const char* login : {n.digits, n.written}) {
        auto res = Login(std::string(R"({"login":")") + login + R"(","password":")" + n.formerPassword + "\"}");
        EXPECT_EQ(res.status, 400) << login << ": " << res.body;
      }
    }
    for (const auto& r : gw_.requests()) EXPECT_EQ((r.target + r.body).find("secret"), std::string::npos) << r.target;
  }
}

// A registration of a customer's numbered login holds none of the customer's password: the
// captive login routes check the password the billing holds at each login. The login's digits
// are registered in two spellings at both routes and the password logs in; then the billing
// changes the password, renames the login or deletes the customer. The former password is
// refused at both login routes under the login as stored and under its digits, and nothing the
// core is sent afterwards carries it; the new password is let in while the customer holds the
// number, and the core is told that one with the login as stored.
TEST_F(HotspotLogin, ARegistrationChecksTheCustomersPasswordAsTheBillingHoldsItNow) {
  const std::string stored = "+7 (900) 555-41-41", digits = "79005554141";
  const struct {
    const char* name;
    const char* change;
    bool holdsNumber;  // the customer still exists and holds the number, now with "now-41"
  } rows[] = {
      {"password changed", "UPDATE users SET password = 'now-41' WHERE id = 41", true},
      {"renamed", "UPDATE users SET login = 'renamed-41' WHERE id = 41", false},
      {"deleted", "UPDATE users SET is_deleted = 1 WHERE id = 41", false},
  };
  const struct {
    const char* method;
    const char* path;
    const char* okBody;
  } routes[] = {
      {"PUT", "/captive_portal/client_login_action", "{\"client_register_status\":\"OK\",\"result\":\"\",\"result_msg\":\"\"}\n"},
      {"POST", "/captive_portal/mikrotik/login", "{\"status\":\"OK\"}\n"},
  };
  auto login = [&](const auto& route, const std::string& as, const std::string& password) {
    return Client(server_->port()).Do(route.method, "/customer_api" + std::string(route.path), {},
                                      R"({"login":")" + as + R"(","password":")" + password +
                                          R"(","ip_address":"10.0.0.41"})");
  };
  captive::internal::SetRegistrationRate(1'000, std::chrono::milliseconds(1));
  core_.SetDefault(Reply::Json(R"({"user_id":41})"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tdb().Exec("DELETE FROM users WHERE id = 41");
    AddUser(41, stored, "former-41");
    ResetRegistry();
    for (const char* path : {"/register_client", "/mikrotik/register"})
      for (const std::string& phone : {digits, std::string("+7 900 555 41 41")})
        ASSERT_EQ(Register(phone, 4, path).body, Answer("Ok", "User " + phone + " already regged earlier")) << path;
    EXPECT_EQ(gw_.count(), 0u);
    const auto entry = captive::Copy(captive::GetTryRegistryCustomer(digits));
    EXPECT_EQ(entry.Password, "");
    EXPECT_EQ(entry.CustomerID, 41);
    for (const auto& route : routes)
      for (const std::string& as : {stored, digits})
        EXPECT_EQ(login(route, as, "former-41").body, route.okBody) << route.path << " " << as;

    tdb().Exec(row.change);
    core_.ClearRequests();
    for (const auto& route : routes)
      for (const std::string& as : {stored, digits}) {
        SCOPED_TRACE(std::string(route.path) + " " + as);
        EXPECT_EQ(login(route, as, "former-41").status, 400);
        if (row.holdsNumber) EXPECT_EQ(login(route, as, "now-41").body, route.okBody);
      }
    for (const auto& call : core_.requests()) {
      EXPECT_EQ(call.body.find("former-41"), std::string::npos) << call.path << " " << call.body;
      if (row.holdsNumber) {
        EXPECT_NE(call.body.find(R"("login":")" + stored + R"(","password":"now-41")"), std::string::npos) << call.body;
      }
    }
    EXPECT_EQ(core_.count(), row.holdsNumber ? 4u : 0u);
  }
}

// The keep-alive of a portal session whose hotspot login is a customer's registered number tells
// the core the customer's password as the billing holds it at that keep-alive.
TEST_F(HotspotLogin, KeepAliveOfACustomersRegistrationTellsThePasswordTheBillingHolds) {
  AddUser(43, "79005554343", "former-43");
  AddHotspotLink(430, 43, "79005554343", "link-pw");
  ResetRegistry();
  ASSERT_EQ(Register("+7 900 555 43 43", 4).body, Answer("Ok", "User +7 900 555 43 43 already regged earlier"));
  auto u = std::make_shared<domain::User>();
  u->ID = 43;
  u->Login = "79005554343";
  u->Password = "link-pw";
  web::ResponseWriter writer;
  const std::string sid = http::createSession(writer, u);
  auto keepAlive = [&] {
    return Client(server_->port()).Do("PUT", "/customer_api/auth/keep_alive_hs_session", {"Cookie: sid_customer=" + sid});
  };
  core_.SetDefault(Reply::Json(R"({"user_id":43})"));

  tdb().Exec("UPDATE users SET password = 'now-43' WHERE id = 43");
  EXPECT_EQ(keepAlive().body, "{\"update_status\":\"ok\"}\n");
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(core_.last().path, "/settings/refresh_hs_session");
  EXPECT_NE(core_.last().body.find(R"("login":"79005554343","password":"now-43")"), std::string::npos)
      << core_.last().body;
}

TEST_F(HotspotLogin, CustomersAndStrangers) {
  AddUser(6, "hs-cust", "cust-pw");
  core_.SetDefault(Reply::Json(R"({"user_id":6})"));
  LogCapture log;
  auto res = Login(R"({"login":"hs-cust","password":"cust-pw"})", {"X-Real-Ip: [2001:db8::5]:443"});
  EXPECT_EQ(res.status, 200);
  auto watched = captive::GetCacheCaptiveUser("hs-cust");
  ASSERT_NE(watched, nullptr);
  EXPECT_EQ(captive::Copy(watched).IPaddress, "2001:db8::5");
  // The session key names the session to the core; the log keeps only its head.
  const std::string key = captive::Copy(watched).Key;
  ASSERT_EQ(key.size(), 36u);
  EXPECT_EQ(log.With(R"(New session of user "hs-cust" with SessionKey: )"),
            std::vector<std::string>{R"(New session of user "hs-cust" with SessionKey: )" + key.substr(0, 4) +
                                     "**** has started"});
  EXPECT_EQ(log.Raw().find(key), std::string::npos);
  EXPECT_EQ(core_.last().path, "/settings/init_hs_session");

  for (const char* body : {R"({"login":"hs-cust","password":"wrong"})", R"({"login":"nobody","password":""})"}) {
    res = Login(body);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(res.body.starts_with("{\"error\":\"There is unregistered client: ")) << res.body;
  }
  core_.SetDefault(Reply::Json(R"({"error":"down"})", 500));
  res = Login(R"({"login":"hs-cust","password":"cust-pw"})");
  EXPECT_EQ(res.body, Answer("Error", "Fail to start hs session"));
  res = Login("not json");
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(res.body.starts_with("{\"result\":\"Error\",\"result_msg\":\"json: ")) << res.body;
}

TEST_F(HotspotLogin, KeepAlive) {
  // A registered visitor who became a customer with hotspot credentials of the same name.
  AddUser(7, "79009990000", "pw");
  AddHotspotLink(70, 7, "79009990000", "pw");
  auto entry = std::make_shared<core::HotSpotUser>();
  entry->Login = "79009990000";
  entry->Password = "pw";
  captive::SetTryRegistryCustomer(entry);

  auto session = [](bool keepAlive) {
    auto u = std::make_shared<domain::User>();
    u->ID = 7;
    u->Login = "79009990000";
    u->Password = "pw";
    u->IsSendKeepAlive = keepAlive;
    u->HotspotLogin = "79009990000";
    web::ResponseWriter w;
    return http::createSession(w, u);
  };
  auto keepAlive = [&](const std::string& sid) {
    return Client(server_->port()).Do("PUT", "/customer_api/auth/keep_alive_hs_session", {"Cookie: sid_customer=" + sid});
  };
  const std::string visitor = session(false);

  core_.SetDefault(Reply::Json(R"({"user_id":7})"));
  auto res = keepAlive(visitor);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"update_status\":\"ok\"}\n");
  EXPECT_EQ(captive::GetCacheCaptiveUser("79009990000"), entry);  // now watched by the sweeper
  EXPECT_EQ(core_.last().path, "/settings/refresh_hs_session");

  // A registered visitor is answered "ok" whatever the core made of the refresh; a customer who
  // logged in with hotspot credentials gets the core's refusal.
  for (const auto& core : {Reply::Text("no session", 400), Reply::Html500()}) {
    core_.SetDefault(core);
    core_.ClearRequests();
    res = keepAlive(visitor);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"update_status\":\"ok\"}\n");
    EXPECT_EQ(core_.last().path, "/settings/refresh_hs_session");
  }
  core_.SetDefault(Reply::Text("no session", 400));
  res = keepAlive(session(true));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Err("no session"));

  // The session id came in the header, not the cookie.
  res = Client(server_->port()).Do("PUT", "/customer_api/auth/keep_alive_hs_session",
                                   {"Sec-Websocket-Protocol: " + visitor});
  EXPECT_EQ(res.body, Err("There is no sid in coockie"));

  ResetRegistry();
  EXPECT_EQ(keepAlive(visitor).body, Err("There is no Registered client in cache"));
}

}  // namespace
}  // namespace logintest

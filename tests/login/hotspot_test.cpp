// Logins that involve the hotspot: by phone, by hotspot credentials, by card, and the Mikrotik
// login page; what the billing core receives from each.
#include <string>

#include "fixture.h"

namespace logintest {
namespace {

// Fixture shared by the hotspot, card and Mikrotik tests. On top of the base login fixture it
// stores two customers and two hotspot links, both links owned by customer 2. As a result, one
// phone number can be a customer's mobile telephone and a set of hotspot credentials at the same
// time.
class Hotspot : public LoginTest {
 protected:
  // Runs the base setup first and returns at once if that failed fatally, so no rows are added to
  // a database the base fixture could not prepare. Later tests rely on the exact spellings of the
  // phones and passwords stored here.
  void SetUp() override {
    LoginTest::SetUp();
    if (HasFatalFailure()) return;
    // A customer who logs in with the phone as stored.
    AddUser(1, "ann", "ann-pw", "+7 (912) 555-01-02");
    // A hotspot customer whose hotspot login is a phone nobody has as mobile telephone.
    AddUser(2, "bob", "bob-pw", "8-999-000");
    // The login +79990001122 is not bob's mobile telephone ("8-999-000"). A phone login with this
    // number can therefore only succeed through the link, and it then logs in customer 2.
    AddHotspotLink(20, 2, "+79990001122", "hs-pw");
    // Ann's phone and another password are also someone's hotspot credentials.
    AddHotspotLink(21, 2, "+7 (912) 555-01-02", "other-pw");
  }

  // Keeps only the requests the stub core received for one path, in the order the stub lists them.
  // A test can then count calls to one endpoint however many other requests the core saw.
  std::vector<support::Recorded> CoreCalls(const std::string& path) {
    std::vector<support::Recorded> out;
    for (auto& r : core_.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

// ann's digits without their formatting are refused as "not found", so the phone is matched by its
// spelling and not by its digits. Link 21 shares ann's spelling, yet the exact spelling still logs
// in customer 1 and not a hotspot session.
TEST_F(Hotspot, PhoneLoginTakesThePhoneExactlyAsStored) {
  std::string sid = Sid(Post("/login_phone", R"({"mobile_telephone":"+7 (912) 555-01-02","password":"ann-pw"})"));
  EXPECT_EQ(WhoAmI(sid), "1|ann|Name ann");

  auto bare = Post("/login_phone", R"({"mobile_telephone":"79125550102","password":"ann-pw"})");
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, Err("User 79125550102 not found"));
  EXPECT_EQ(core_.count(), 0u);  // a customer's phone login is no hotspot login
  // ann's phone is also link 21's login, yet a customer phone login leaves no captive cache entry
  // under it.
  EXPECT_EQ(captive::GetCacheCaptiveUser("+7 (912) 555-01-02"), nullptr);
}

// A mobile number is compared as the billing's row holds it, blanks around it dropped on
// either side: a number stored with a trailing or leading blank logs in by phone as typed without
// it, and nothing else about its spelling is forgiven.
TEST_F(Hotspot, PhoneLoginTakesTheStoredNumberWithoutTheBlanksAroundIt) {
  // Each row stores a mobile number, types one, and says whether a login is expected. "+7 912 555
  // 03 06 " typed as "79125550306" still differs after trimming. "7912555030 7" fails because a
  // blank inside the number is kept.
  const struct {
    const char* stored;
    const char* typed;
    bool in;
  } rows[] = {
      {"79125550301 ", "79125550301", true},
      {"  79125550302", "79125550302", true},
      {" +7 (912) 555-03-03  ", "+7 (912) 555-03-03", true},
      {"+7 (912) 555-03-04            ", "+7 (912) 555-03-04", true},
      {"79125550305", "79125550305 ", true},
      {"+7 912 555 03 06 ", "79125550306", false},
      {"79125550307 ", "7912555030 7", false},
      {"+7 (912) 555-03-08", "  +7 (912) 555-03-08 ", true},
  };
  // The id is pre-incremented, so the eight rows become customers 31 to 38, clear of the fixture's
  // ids 1 and 2. Each row's login and password are built from its id, so no two rows can log each
  // other in.
  int64_t id = 30;
  for (const auto& row : rows) {
    // Tags any failure with the stored and typed spellings, because all rows run inside one test.
    SCOPED_TRACE(std::string("\"") + row.stored + "\" as \"" + row.typed + "\"");
    const std::string login = "phone-" + std::to_string(++id);
    AddUser(id, login, "pw-" + login, row.stored);
    // Builds the request from the row's typed number and a given password. This lets the same
    // spelling be tried with both the right and a wrong password.
    const auto typed = [&](const std::string& password) {
      return Post("/login_phone", R"({"mobile_telephone":")" + std::string(row.typed) + R"(","password":")" + password +
                                      "\"}");
    };
    // A refused spelling must be reported as an unknown user, not as a wrong password. So only
    // that answer is checked, and the row is left.
    if (!row.in) {
      EXPECT_EQ(typed("pw-" + login).body, Err("User " + std::string(row.typed) + " not found"));
      continue;
    }
    EXPECT_EQ(WhoAmI(Sid(typed("pw-" + login))), std::to_string(id) + "|" + login + "|Name " + login);
    // The wrong password draws the password message rather than "not found". This proves the typed
    // spelling did reach this row's customer.
    EXPECT_EQ(typed("wrong").body, Err("User login or password is incorrect"));
  }
}

// Two customers whose mobile numbers differ only by a blank before one: the customer whose number
// is stored as typed is judged first (as typed, then as typed less its blanks), so each logs in
// with their own password, whatever the other's id, and never with the other's.
TEST_F(Hotspot, PhoneLoginJudgesTheCustomerStoredAsTypedFirst) {
  // dave's number differs from erin's only by a leading blank, and dave has the lower id. An
  // id-ordered search would therefore reach dave first.
  AddUser(11, "dave", "dave-pw", " 79005550101");
  AddUser(12, "erin", "erin-pw", "79005550101");
  // Traced examples. " 79005550101" is dave's exact spelling, so only dave's password works and
  // erin's is refused. "  79005550101 " is nobody's exact spelling; trimmed, it is erin's, so
  // erin-pw logs in.
  const struct {
    const char* typed;
    const char* password;
    const char* who;  // nullptr: refused as a wrong password
  } rows[] = {
      {"79005550101", "erin-pw", "12|erin|Name erin"},
      {"79005550101", "dave-pw", nullptr},
      {" 79005550101", "dave-pw", "11|dave|Name dave"},
      {" 79005550101", "erin-pw", nullptr},
      {"79005550101  ", "erin-pw", "12|erin|Name erin"},
      {"79005550101  ", "dave-pw", nullptr},
      {"  79005550101 ", "erin-pw", "12|erin|Name erin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.typed + "\" with " + row.password);
    auto res = Post("/login_phone", R"({"mobile_telephone":")" + std::string(row.typed) + R"(","password":")" +
                                        row.password + "\"}");
    // A refusal must come back as 400 with the password message and without Set-Cookie, so no
    // session is left behind.
    if (!row.who) {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, Err("User login or password is incorrect"));
      EXPECT_FALSE(res.headers.Has("Set-Cookie"));
      continue;
    }
    EXPECT_EQ(WhoAmI(Sid(res)), row.who);
  }
}

// ann's phone combined with link 21's password is refused. Once a phone matches a customer, only
// that customer's password counts and the hotspot links are not tried.
TEST_F(Hotspot, PhoneOfACustomerIsJudgedByTheCustomerPasswordAlone) {
  LogCapture log;
  auto res = Post("/login_phone", R"({"mobile_telephone":"+7 (912) 555-01-02","password":"other-pw"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Err("User login or password is incorrect"));
  EXPECT_FALSE(res.headers.Has("Set-Cookie"));
  // ASSERT stops the test here, before [0] could index an empty vector.
  ASSERT_EQ(log.With("User :").size(), 1u);
  EXPECT_TRUE(
      log.With("User :")[0].starts_with(R"(User :"+7 (912) 555-01-02" has incorrect password  ip: "127.0.0.1:)"));
  EXPECT_EQ(log.Raw().find("other-pw"), std::string::npos);
  EXPECT_EQ(core_.count(), 0u);
}

// A phone login with a link's credentials logs in the link's customer, stores a captive cache
// entry and posts it to the core. The cases vary the stored captive tariff and the core's reply.
TEST_F(Hotspot, PhoneLoginWithHotspotCredentialsRegistersTheHotspotUser) {
  // With tariff row 7 and core user_id 15, the entry carries tariff 7. With no row and an empty
  // reply, the tariff is 0 and the info line shows user_id 0. The error and HTML replies produce
  // no info line, yet the login still stands.
  struct {
    const char* tariffRow;  // captive tariff recorded for the customer's mobile telephone
    Reply core;
    int64_t tariff;
    const char* infoLog;  // the last info line about the core's answer; nullptr: none
  } cases[] = {
      {"7", Reply::Json(R"({"user_id":15})"), 7, "Resp update HS user :{\"user_id\":15}"},
      {nullptr, Reply::Json("{}"), 0, "Resp update HS user :{\"user_id\":0}"},
      {nullptr, Reply::Json(R"({"error":"no such user"})", 400), 0, nullptr},
      {nullptr, Reply::Html500(), 0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.core.status);
    // Emptying captive_users keeps the first case's tariff row out of later cases. The row is
    // keyed by bob's stored mobile telephone, not by the hotspot login.
    tdb().Truncate({"captive_users"});
    if (c.tariffRow)
      tdb().Exec(std::string("INSERT INTO captive_users (user_phone, captive_tariff_id) VALUES ('8-999-000', ") +
                 c.tariffRow + ")");
    // Clearing the recorded requests makes the count of one below cover only this case. SetDefault
    // makes every core request get this case's reply.
    core_.ClearRequests();
    core_.SetDefault(c.core);
    LogCapture log;

    auto res = Post("/login_phone", R"({"mobile_telephone":"+79990001122","password":"hs-pw"})",
                    {"X-Forwarded-For: 10.1.1.1, 10.2.2.2"});
    std::string sid = Sid(res);  // the login stands whatever the core answered
    EXPECT_EQ(WhoAmI(sid), "2|bob|Name bob");

    auto entry = captive::GetCacheCaptiveUser("+79990001122");
    ASSERT_NE(entry, nullptr);
    auto e = captive::Copy(entry);
    EXPECT_EQ(e.ClientTariffID, c.tariff);
    EXPECT_EQ(e.Login, "+79990001122");
    EXPECT_EQ(e.Password, "bob-pw");  // the customer's password, as the lookup returned it
    // The cache entry's key is the session id that the login just handed out.
    EXPECT_EQ(e.Key, sid);
    EXPECT_EQ(e.IPaddress, "10.1.1.1");
    EXPECT_TRUE(Recent(e.LastUpdate));
    EXPECT_FALSE(e.IsCardUser);

    ASSERT_EQ(core_.count(), 1u);
    auto call = core_.last();
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.target, "/settings/refresh_hs_session");
    EXPECT_EQ(call.headers.Get("Cookie"), std::string("token=") + kCoreToken);
    // The body's time is masked so that the comparison does not depend on the clock.
    EXPECT_EQ(MaskTime(call.body), HotspotJson(c.tariff, "+79990001122", "bob-pw", sid, "10.1.1.1"));

    if (c.infoLog) {
      EXPECT_EQ(log.With("Resp update HS user :"), std::vector<std::string>{c.infoLog});
      // The "updeted" line is expected only when the tariff ends up 0, here in the case with the
      // empty reply.
      EXPECT_EQ(log.With(R"(User "+79990001122" updeted)").size(), c.tariff == 0 ? 1u : 0u);
    } else {
      EXPECT_TRUE(log.With("Resp update HS user :").empty());
    }
    EXPECT_EQ(log.With(R"(Hotspot user logged: "+79990001122", ip: "10.1.1.1, 10.2.2.2")").size(), 1u);
    // Neither the session id nor the hotspot password may appear anywhere in the log.
    EXPECT_EQ(log.Raw().find(sid), std::string::npos);
    EXPECT_EQ(log.Raw().find("hs-pw"), std::string::npos);
  }
}

// Unlike the phone login, this route stores the password from the request, hs-pw, rather than the
// customer's. The port in X-Real-Ip is dropped, and a core refusal does not undo the login.
TEST_F(Hotspot, HotspotLoginRegistersTheRequestCredentials) {
  core_.SetDefault(Reply::Json(R"({"error":"refused"})", 400));
  std::string sid = Sid(Post("/login_hotspot", R"({"login":"+79990001122","password":"hs-pw"})",
                             {"X-Real-Ip: 192.0.2.4:6000"}));
  EXPECT_EQ(WhoAmI(sid), "2|bob|Name bob");

  auto e = captive::Copy(captive::GetCacheCaptiveUser("+79990001122"));
  EXPECT_EQ(e.ClientTariffID, 0);
  EXPECT_EQ(e.Password, "hs-pw");
  EXPECT_EQ(e.Key, sid);
  EXPECT_EQ(e.IPaddress, "192.0.2.4");
  ASSERT_EQ(CoreCalls("/settings/refresh_hs_session").size(), 1u);
  EXPECT_EQ(MaskTime(core_.last().body), HotspotJson(0, "+79990001122", "hs-pw", sid, "192.0.2.4"));
}

// Three bodies: a wrong password, a missing password, and the customer's own login and password.
// This route accepts only link credentials, and all three give the same answer and the same "user
// not found" log line.
TEST_F(Hotspot, HotspotLoginRefusals) {
  for (const char* body : {R"({"login":"+79990001122","password":"hs-pw1"})", R"({"login":"+79990001122"})",
                           R"({"login":"bob","password":"bob-pw"})"}) {
    SCOPED_TRACE(body);
    LogCapture log;
    auto res = Post("/login_hotspot", body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, Err("User or password is incorrect"));
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    EXPECT_EQ(log.With("Login failure, user not found: ").size(), 1u);
  }
  // A refusal reaches neither the core nor the captive cache.
  EXPECT_EQ(core_.count(), 0u);
  EXPECT_EQ(captive::GetCacheCaptiveUser("+79990001122"), nullptr);
}

// Customer 5's login is the card number with the prefix. Customer 6's login is the bare number
// with the same password, so a login that skipped the prefix would reach customer 6 instead.
class Card : public Hotspot {
 protected:
  void SetUp() override {
    Hotspot::SetUp();
    if (HasFatalFailure()) return;
    AddUser(5, "CRD-1234", "card-pw");
    AddUser(6, "1234", "card-pw");  // the bare number is somebody else
  }
};

// The core answers with the prefix "CRD-", so the typed "1234" becomes "CRD-1234", which is
// customer 5. A card session reports its name as "Captive User".
TEST_F(Card, CardLoginPrefixesTheNumber) {
  core_.SetDefault(Reply::Json(R"({"card_prefix":"CRD-"})"));
  std::string sid = Sid(Post("/captive_login", R"({"login":"1234","password":"card-pw"})"));
  EXPECT_EQ(WhoAmI(sid), "5|CRD-1234|Captive User");
  ASSERT_EQ(core_.count(), 1u);
  EXPECT_EQ(core_.last().method, "GET");
  EXPECT_EQ(core_.last().target, "/settings/card_prefix");
  EXPECT_EQ(core_.last().body, "");
  EXPECT_EQ(core_.last().headers.Get("Cookie"), std::string("token=") + kCoreToken);
}

TEST_F(Card, CardLoginRefusals) {
  // A trailing blank in the password is refused, so passwords are not trimmed. A core error is
  // passed on in the log with its message. An unreachable core produces its own log text.
  struct {
    const char* name;
    std::optional<Reply> core;  // nothing: nobody listens
    std::string body;
    std::string answer;
    const char* logPrefix;
  } cases[] = {
      {"wrong password", Reply::Json(R"({"card_prefix":"CRD-"})"), R"({"login":"1234","password":"card-pw "})",
       Err("User or password is incorrect"), R"(User password incorrect:"1234", ip: )"},
      {"unknown card", Reply::Json(R"({"card_prefix":"CRD-"})"), R"({"login":"9999","password":"card-pw"})",
       Err("User or password is incorrect"), R"(Login failure, user not found: "9999", ip: )"},
      {"core refuses", Reply::Json(R"({"error":"down"})", 500), R"({"login":"1234","password":"card-pw"})",
       Err("Fail to get card prefix"), "Failed to get card_prefix from core,error: down"},
      {"core unreachable", std::nullopt, R"({"login":"1234","password":"card-pw"})", Err("Fail to get card prefix"),
       "Failed to get card_prefix from core,error: Connection with core not available"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets the core address, because the unreachable case points it at port 1 on the
    // loopback address. Any later case would otherwise inherit that address.
    if (c.core) {
      core::internal::SetCoreRestApi(core_.url());
      core_.SetDefault(*c.core);
    } else {
      core::internal::SetCoreRestApi("http://127.0.0.1:1");
    }
    LogCapture log;
    auto res = Post("/captive_login", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.answer);
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));
    EXPECT_EQ(log.With(c.logPrefix).size(), 1u);
  }
}

// The Mikrotik login page: a registered visitor or a hotspot customer gets {"status":"OK"}.
class Mikrotik : public Hotspot {
 protected:
  // Sends the three members with an Origin header, which the CORS test expects to be echoed back.
  Response Login(const std::string& login, const std::string& password, const std::string& ip) {
    return Post("/captive_portal/mikrotik/login",
                R"({"login":")" + login + R"(","password":")" + password + R"(","ip_address":")" + ip + "\"}",
                {"Origin: http://router.local"});
  }
  // A registration entry as the captive-portal registration leaves it.
  captive::HotSpotUserPtr Register(const std::string& login, const std::string& password, const std::string& ip) {
    // Builds an entry with tariff 3, SmsSended set and a fixed time, and stores it as a
    // registration. The returned pointer lets the test watch the same entry change in place.
    auto e = std::make_shared<core::HotSpotUser>();
    e->ClientTariffID = 3;
    e->Login = login;
    e->Password = password;
    e->IPaddress = ip;
    e->LastUpdate = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    e->SmsSended = true;
    captive::SetTryRegistryCustomer(e);
    return e;
  }
  // The reply ends with a newline, so comparisons must include it.
  static constexpr const char* kOK = "{\"status\":\"OK\"}\n";
};

TEST_F(Mikrotik, DecisionTable) {
  // UTC makes the unrenewed entry's time format as the fixed text expected in the core body.
  ZoneScope utc("UTC");
  const auto kOld = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct {
    const char* name;
    const char* login;
    const char* password;
    const char* registered;  // password of the registration entry; nullptr: none
    const char* ip;
    std::string answer;
    bool addTariff;        // AddUserHStariff with the renewed entry
    bool renewed;          // the entry's address and time changed
    bool watchedAfresh;    // a new record in the hotspot-user registry
  } cases[] = {
      {"visitor, new address", "+70001", "gen-pw", "gen-pw", "10.0.0.2", kOK, true, true, false},
      {"visitor, same address", "+70001", "gen-pw", "gen-pw", "10.0.0.1", kOK, true, false, false},
      {"visitor, wrong password", "+70001", "bad-pw", "gen-pw", "10.0.0.2", Err("User or password is incorrect"), false, false, false},
      {"nobody", "+70001", "gen-pw", nullptr, "10.0.0.2", Err("User or password is incorrect"), false, false, false},
      {"customer, registered", "+79990001122", "hs-pw", "hs-pw", "10.0.0.2", kOK, false, true, false},
      {"customer, not registered", "+79990001122", "hs-pw", nullptr, "10.0.0.2", kOK, false, false, true},
      // A registration of the link's number never takes the link's own password from it.
      {"customer, registered with another password", "+79990001122", "hs-pw", "gen-pw", "10.0.0.2", kOK, false,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the registry for every case, so a registration from an earlier case does not count.
    ResetRegistry();
    core_.ClearRequests();
    core_.SetDefault(Reply::Json(R"({"user_id":3})"));
    captive::HotSpotUserPtr entry = c.registered ? Register(c.login, c.registered, "10.0.0.1") : nullptr;
    LogCapture log;

    auto res = Login(c.login, c.password, c.ip);
    EXPECT_EQ(res.status, c.answer == kOK ? 200 : 400);
    EXPECT_EQ(res.body, c.answer);
    EXPECT_FALSE(res.headers.Has("Set-Cookie"));

    if (entry) {
      auto e = captive::Copy(entry);
      EXPECT_EQ(e.IPaddress, c.renewed ? c.ip : "10.0.0.1");
      if (c.renewed) EXPECT_TRUE(Recent(e.LastUpdate));
      else EXPECT_EQ(e.LastUpdate, kOld);
      // The registry still returns the very same pointer, so a renewal changed the entry in place
      // rather than replacing it.
      EXPECT_EQ(captive::GetTryRegistryCustomer(c.login), entry);
    }
    if (c.addTariff) {
      ASSERT_EQ(core_.count(), 1u);
      EXPECT_EQ(core_.last().target, "/settings/add_user_hs_tariff");
      // An entry that was not renewed still carries its registration time, so its body is compared
      // without masking.
      std::string when = c.renewed ? "<now>" : "2023-11-14T22:13:20Z";
      std::string want = "{\"captive_tariff_id\":3,\"login\":\"+70001\",\"password\":\"gen-pw\",\"key\":\"\","
                         "\"ip_address\":\"" + std::string(c.ip) + "\",\"last_update_on_portal\":\"" + when +
                         "\",\"is_card_user\":false,\"SmsSended\":true}";
      EXPECT_EQ(c.renewed ? MaskTime(core_.last().body) : core_.last().body, want);
    } else {
      EXPECT_EQ(core_.count(), 0u);
    }
    // Customers who had no matching registration get a fresh watch entry that holds the typed
    // password, tariff 0 and an empty key.
    auto watched = captive::GetCacheCaptiveUser(c.login);
    if (c.watchedAfresh) {
      ASSERT_NE(watched, nullptr);
      auto w = captive::Copy(watched);
      EXPECT_EQ(w.Login, c.login);
      EXPECT_EQ(w.Password, c.password);
      EXPECT_EQ(w.IPaddress, c.ip);
      EXPECT_EQ(w.Key, "");
      EXPECT_EQ(w.ClientTariffID, 0);
      EXPECT_TRUE(Recent(w.LastUpdate));
    } else {
      EXPECT_EQ(watched, nullptr);
    }
    if (c.answer != kOK) {
      EXPECT_EQ(log.With(std::string("Login failure, user not found: \"") + c.login + R"(", ip: "127.0.0.1:)").size(),
                1u);
      // The refused password must not appear in the log.
      EXPECT_EQ(log.Raw().find(c.password), std::string::npos);
    }
  }
}

TEST_F(Mikrotik, CorsHeadersEchoTheOrigin) {
  auto res = Login("+79990001122", "hs-pw", "10.0.0.2");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "http://router.local");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Credentials"), "true");
  // Without an Origin the header is there, empty.
  auto bare = Client(server_->port()).Do("PUT", "/customer_api/captive_portal/mikrotik/login", {}, "nonsense");
  EXPECT_TRUE(bare.headers.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(bare.headers.Get("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, Err("Bad body"));
}

// The JSON comes from the form value "body" only with exactly this Content-Type.
TEST_F(Mikrotik, FormOrJsonBody) {
  const std::string json = R"({"login":"+79990001122","password":"hs-pw","ip_address":"10.0.0.2"})";
  const std::string form = "body=" + web::QueryEscape(json);
  // Form data, in the body or in the query, is read only under the form type with "charset=UTF-8"
  // written exactly so. Without the charset, or with a lowercase charset, the answer is "Bad
  // body". Raw JSON works under application/json or with no type at all.
  struct {
    const char* name;
    std::string contentType;
    std::string target;
    std::string body;
    std::string answer;
  } cases[] = {
      {"form body", "application/x-www-form-urlencoded; charset=UTF-8", "", form, kOK},
      {"form in the query", "application/x-www-form-urlencoded; charset=UTF-8", "?" + form, "", kOK},
      {"form without the charset", "application/x-www-form-urlencoded", "", form, Err("Bad body")},
      {"charset in other case", "application/x-www-form-urlencoded; charset=utf-8", "", form, Err("Bad body")},
      {"raw JSON", "application/json", "", json, kOK},
      {"raw JSON without a type", "", "", json, kOK},
      {"JSON under the form type", "application/x-www-form-urlencoded; charset=UTF-8", "", json, Err("Bad body")},
      {"a number in a text member", "application/json", "", R"({"login":1,"password":"hs-pw"})", Err("Bad body")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    // An empty type sends no Content-Type header at all, rather than an empty one.
    if (!c.contentType.empty()) headers.push_back("Content-Type: " + c.contentType);
    auto res = Client(server_->port()).Do("POST", "/customer_api/captive_portal/mikrotik/login" + c.target, headers, c.body);
    EXPECT_EQ(res.status, c.answer == kOK ? 200 : 400);
    EXPECT_EQ(res.body, c.answer);
  }
}

}  // namespace
}  // namespace logintest

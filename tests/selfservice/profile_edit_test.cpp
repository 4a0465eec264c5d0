// Profile changes: who may change which field, and what reaches the core.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <optional>

#include "api/http/profile.h"
#include "selfservice/fixture.h"

namespace {

using namespace selfservice;

// A change needs the edit switch and a settings row for one of the customer's groups or group 0.
// That row's field bits decide which sent fields are taken; the rest keep their stored values.
TEST_F(SelfServiceTest, PutProfileFollowsTheSwitchAndTheFieldBits) {
  struct Row {
    int64_t group, fields;
  };
  struct Case {
    const char* what;
    const char* setting;  // nullptr: absent
    // Inserted in listed order, so the first row gets the lower id. Among the customer's group 4
    // and group 0 the lower id wins, even when its bits are 0.
    std::vector<Row> rows;
    // With bits 2 only the full name is taken and the sent e-mail is ignored. An empty string is
    // taken as a value, null counts as absent, and the key Password with a capital is still read.
    std::string body;
    // Without a switch row the database's no-rows error is passed on. Values 0 and 2 are refused
    // like a switch that is off.
    int status;
    // Unparsable JSON and a wrongly typed member answer 200 with an empty body and ask the core
    // nothing.
    std::string answer;
    std::string core;  // the profile the core receives; "" when it is not asked
  } cases[] = {
      {"switch absent", nullptr, {{0, 15}}, R"({"email":"n@x"})", 400, Err("sql: no rows in result set"), ""},
      {"switch 0", "0", {{0, 15}}, R"({"email":"n@x"})", 400, Err("Edit profile not allowed"), ""},
      {"switch 2", "2", {{0, 15}}, R"({"email":"n@x"})", 400, Err("Edit profile not allowed"), ""},
      {"no row of the groups", "1", {{9, 15}}, R"({"email":"n@x"})", 400, Err("Edit profile not allowed"), ""},
      {"row without fields", "1", {{0, 0}, {4, 15}}, R"({"email":"n@x"})", 400, Err("Edit profile not allowed"), ""},
      {"only full name allowed", "1", {{0, 2}}, R"({"email":"n@x","full_name":"New"})", 200, kOK,
       R"({"user_id":10,"full_name":"New","email":"u10@example.net","mobile_telephone":"+10010","password":"pw10"})"},
      {"present but empty", "1", {{0, 2}}, R"({"full_name":""})", 200, kOK,
       R"({"user_id":10,"full_name":"","email":"u10@example.net","mobile_telephone":"+10010","password":"pw10"})"},
      {"null is absent", "1", {{0, 15}}, R"({"full_name":null,"Password":"p2"})", 200, kOK,
       R"({"user_id":10,"full_name":"Name 10","email":"u10@example.net","mobile_telephone":"+10010","password":"p2"})"},
      {"group 0 with a lower id wins", "1", {{0, 4}, {4, 15}}, R"({"email":"n@x","mobile_telephone":"1"})", 200, kOK,
       R"({"user_id":10,"full_name":"Name 10","email":"n@x","mobile_telephone":"+10010","password":"pw10"})"},
      {"own group first", "1", {{4, 8}, {0, 15}}, R"({"email":"n@x","mobile_telephone":"1"})", 200, kOK,
       R"({"user_id":10,"full_name":"Name 10","email":"u10@example.net","mobile_telephone":"1","password":"pw10"})"},
      {"not JSON", "1", {{0, 15}}, "email=n@x", 200, "", ""},
      {"wrong type", "1", {{0, 15}}, R"({"email":5})", 200, "", ""},
  };
  // Customer 10 is in group 4, so a row for group 9 does not count.
  AddCustomer(10, {{100}}, {4});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The switch and rows are cleared per case; Setting writes the switch only when the case has
    // one.
    tdb().Truncate({"kelm5_settings", "edit_profile_settings"});
    core_.ClearRequests();
    if (c.setting) Setting("customer_portal_edit_profile", c.setting);
    for (const auto& row : c.rows)
      tdb().Exec("INSERT INTO edit_profile_settings (group_id, is_enabled, available_fields) VALUES (" + N(row.group) +
                 ", 1, " + N(row.fields) + ")");
    auto w = Call(http::PutProfile, Session(10), "/customer_api/auth/profile", c.body, "PUT");
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.answer);
    if (c.core.empty()) {
      EXPECT_EQ(core_.count(), 0u);
      continue;
    }
    ASSERT_EQ(core_.count(), 1u);
    EXPECT_EQ(core_.last().method, "PUT");
    EXPECT_EQ(core_.last().path, "/customer/profile");
    // The core gets the whole profile, user id first, with stored values for every field not
    // changed.
    EXPECT_EQ(core_.last().body, c.core);
  }
}

TEST_F(SelfServiceTest, PutProfilePassesTheCoresRefusal) {
  AddCustomer(10, {{100}});
  Setting("customer_portal_edit_profile", "1");
  tdb().Exec("INSERT INTO edit_profile_settings (group_id, is_enabled, available_fields) VALUES (0, 1, 4)");
  core_.Enqueue(Reply::Json(R"({"error":"E-mail <n@x> is taken"})", 409));
  auto w = Call(http::PutProfile, Session(10), "/customer_api/auth/profile", R"({"email":"n@x"})", "PUT");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), Err("E-mail \\u003cn@x\\u003e is taken"));
}

// Notifications go to the stored mobile number and e-mail: a change to anything but one number
// or one address is refused before the core is asked; a field left alone or not editable is not
// judged, and an empty one clears it.
TEST_F(SelfServiceTest, PutProfileTakesOneNumberAndOneAddressOnly) {
  AddCustomer(10, {{100}});
  Setting("customer_portal_edit_profile", "1");
  const std::string phoneRefused = Err("mobile_telephone must be one phone number");
  const std::string mailRefused = Err("email must be one e-mail address");
  struct Case {
    // Bits 15 make both fields editable. With 2 neither is, so the last case keeps the stored
    // number and address whatever it sends.
    int64_t fields;
    // A list, a newline, a display name or anything after the address is refused. A number with
    // spaces, brackets and dashes, and an address with a plus tag, are taken. When both fields are
    // sent and the number fails, the phone refusal is the one given.
    std::string body;
    std::string refusal;  // "": the core gets the profile with these two values
    std::string phone, email;
  } cases[] = {
      {15, R"({"mobile_telephone":"79000000001,79000000002;79000000003"})", phoneRefused},
      {15, R"({"mobile_telephone":"7900;7901"})", phoneRefused},
      {15, R"({"mobile_telephone":"7900\n7901"})", phoneRefused},
      {15, R"({"mobile_telephone":"call me"})", phoneRefused},
      {15, R"({"email":"n@x.org, other@third.test"})", mailRefused},
      {15, R"({"email":"n@x.org> NOTIFY=SUCCESS ORCPT=rfc822;x@y"})", mailRefused},
      {15, R"({"email":"Ann <n@x.org>"})", mailRefused},
      {15, R"({"email":"n@x.org\r\nBcc: o@y"})", mailRefused},
      {15, R"({"email":"no address"})", mailRefused},
      {15, R"({"email":"n@x.org","mobile_telephone":"7900,7901"})", phoneRefused},
      {15, R"({"mobile_telephone":"+7 (900) 123-45-67","email":"n.ann+bills@x.org"})", "", "+7 (900) 123-45-67",
       "n.ann+bills@x.org"},
      {15, R"({"mobile_telephone":"","email":""})", "", "", ""},
      // Not editable: left as stored, whatever was sent.
      {2, R"({"mobile_telephone":"7900,7901","email":"a@x, b@y","full_name":"N"})", "", "+10010", "u10@example.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tdb().Truncate({"edit_profile_settings"});
    tdb().Exec("INSERT INTO edit_profile_settings (group_id, is_enabled, available_fields) VALUES (0, 1, " +
               N(c.fields) + ")");
    core_.ClearRequests();
    auto w = Call(http::PutProfile, Session(10), "/customer_api/auth/profile", c.body, "PUT");
    if (!c.refusal.empty()) {
      EXPECT_EQ(w.Status(), 400);
      EXPECT_EQ(w.Body(), c.refusal);
      EXPECT_EQ(core_.count(), 0u);
      continue;
    }
    EXPECT_EQ(w.Body(), kOK);
    ASSERT_EQ(core_.count(), 1u);
    // Only these two members of what the core got are compared.
    auto sent = boost::json::parse(core_.last().body).as_object();
    EXPECT_EQ(sent["mobile_telephone"], c.phone.c_str());
    EXPECT_EQ(sent["email"], c.email.c_str());
  }
}

// The core takes the whole profile, password included: a stored password that cannot be
// decrypted must not go back to it as an empty one.
TEST_F(SelfServiceTest, PutProfileWithAnUndecryptableStoredPasswordSendsNothing) {
  // Sets the stored-password key for this test only. The stored value is not valid base64, so it
  // cannot be decrypted.
  testsupport::ScopedEnv key("user_password_key", "0123456789abcdef");
  AddCustomer(10, {{100}});
  tdb().Exec("UPDATE users SET encrypted = 1, password = 'not base64!' WHERE id = 10");
  Setting("customer_portal_edit_profile", "1");
  struct Case {
    const char* what;
    int64_t fields;
    // Only a new password that is both sent and editable lets the change through, since it
    // replaces the unreadable one. A password sent without edit rights is refused like no password
    // at all.
    std::string body;
    std::string core;  // "" : refused, the core not asked
  } cases[] = {
      {"e-mail only", 15, R"({"email":"n@x"})", ""},
      {"password supplied but not editable", 4, R"({"email":"n@x","password":"p2"})", ""},
      {"a new password replaces it", 15, R"({"email":"n@x","password":"p2"})",
       R"({"user_id":10,"full_name":"Name 10","email":"n@x","mobile_telephone":"+10010","password":"p2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tdb().Truncate({"edit_profile_settings"});
    tdb().Exec("INSERT INTO edit_profile_settings (group_id, is_enabled, available_fields) VALUES (0, 1, " +
               N(c.fields) + ")");
    core_.ClearRequests();
    auto w = Call(http::PutProfile, Session(10), "/customer_api/auth/profile", c.body, "PUT");
    if (c.core.empty()) {
      EXPECT_EQ(w.Status(), 400);
      EXPECT_EQ(w.Body(), Err("Stored password cannot be read, profile not changed"));
      EXPECT_EQ(core_.count(), 0u);
    } else {
      EXPECT_EQ(w.Body(), kOK);
      ASSERT_EQ(core_.count(), 1u);
      EXPECT_EQ(core_.last().body, c.core);
    }
  }
}

// A changed password ends the customer's other sessions; the one that changed it, and other
// customers' sessions, stay.
TEST_F(SelfServiceTest, PasswordChangeEndsTheCustomersOtherSessions) {
  // The session creation and the AuthUsers cache used below go through the HTTP layer, set up here
  // with the test database.
  apitest::InitHttp();
  http::services.db = db_;
  AddCustomer(10, {{100}});
  AddCustomer(20, {{200}});
  Setting("customer_portal_edit_profile", "1");
  tdb().Exec("INSERT INTO edit_profile_settings (group_id, is_enabled, available_fields) VALUES (0, 1, 15)");
  struct Case {
    const char* what;
    std::string body;
    std::optional<Reply> core;
    bool othersEnd;
  } cases[] = {
      {"new password", R"({"password":"p2"})", std::nullopt, true},
      {"the same password again", R"({"password":"pw10","email":"n@x"})", std::nullopt, false},
      {"no password", R"({"email":"n@x"})", std::nullopt, false},
      {"the core refuses", R"({"password":"p2"})", Reply::Json(R"({"error":"weak"})", 409), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    web::ResponseWriter ignored;
    // Fresh sessions per case: the changer's own, another of customer 10, and one of customer 20.
    auto changer = Session(10);
    const std::string own = http::createSession(ignored, changer), other = http::createSession(ignored, Session(10)),
                      foreign = http::createSession(ignored, Session(20));
    if (c.core) core_.Enqueue(*c.core);
    // Built by hand so the changer's session id can be set next to its session.
    web::Request r("PUT", "/customer_api/auth/profile", {}, c.body, "127.0.0.1:40000");
    r.SetValue(http::kSessionKey, changer);
    r.SetValue(http::kSessionIDKey, std::make_shared<const std::string>(own));
    web::ResponseWriter w;
    http::PutProfile(w, r);
    // The core refusal, queued only for the last case, gives 400 and ends nothing.
    EXPECT_EQ(w.Status(), c.core ? 400 : 200);
    EXPECT_TRUE(http::AuthUsers.cache->Get(own));
    // Only a password differing from the stored one ends customer 10's other session; resending
    // the same password does not.
    EXPECT_EQ(http::AuthUsers.cache->Get(other).has_value(), !c.othersEnd);
    EXPECT_TRUE(http::AuthUsers.cache->Get(foreign));
  }
}

}  // namespace

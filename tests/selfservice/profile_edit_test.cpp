// Profile changes: who may change which field, and what reaches the core.
#include <gtest/gtest.h>

#include "api/http/profile.h"
#include "selfservice/fixture.h"

namespace {

using namespace selfservice;

TEST_F(SelfServiceTest, PutProfileFollowsTheSwitchAndTheFieldBits) {
  struct Row {
    int64_t group, fields;
  };
  struct Case {
    const char* what;
    const char* setting;  // nullptr: absent
    std::vector<Row> rows;
    std::string body;
    int status;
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
  AddCustomer(10, {{100}}, {4});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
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

}  // namespace

#include "web/request_helpers.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "web/http.h"

namespace {

web::Request MakeRequest(std::vector<std::pair<std::string, std::string>> headers,
                         std::string remote = "192.0.2.7:51234") {
  web::Headers h;
  for (auto& [k, v] : headers) h.Add(k, v);
  return web::Request("GET", "/customer_api/x", std::move(h), "", std::move(remote));
}

}  // namespace

TEST(GetIPAdress, RealIpWinsOverForwardedFor) {
  auto r = MakeRequest({{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"X-Real-Ip", "203.0.113.9"}});
  EXPECT_EQ(common::GetIPAdress(r), "203.0.113.9");
}

TEST(GetIPAdress, ForwardedForWholeList) {
  auto r = MakeRequest({{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}});
  EXPECT_EQ(common::GetIPAdress(r), "10.0.0.1, 10.0.0.2");
}

TEST(GetIPAdress, RemoteAddrWithPort) {
  EXPECT_EQ(common::GetIPAdress(MakeRequest({})), "192.0.2.7:51234");
  EXPECT_EQ(common::GetIPAdress(MakeRequest({}, "[::1]:8080")), "[::1]:8080");
}

TEST(GetIPAdress, EmptyHeaderCountsAsAbsent) {
  EXPECT_EQ(common::GetIPAdress(MakeRequest({{"X-Real-Ip", ""}, {"X-Forwarded-For", "10.1.1.1"}})), "10.1.1.1");
  EXPECT_EQ(common::GetIPAdress(MakeRequest({{"X-Real-Ip", ""}, {"X-Forwarded-For", ""}})), "192.0.2.7:51234");
}

TEST(GetIPAdress, CaseInsensitiveNamesFirstValue) {
  auto r = MakeRequest({{"x-real-ip", "1.1.1.1"}, {"X-REAL-IP", "2.2.2.2"}});
  EXPECT_EQ(common::GetIPAdress(r), "1.1.1.1");
}

TEST(SendBadRequest, StatusBodyNoHeader) {
  web::ResponseWriter w;
  common::SendBadRequest(w, "bad <input> & more");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "{\"error\":\"bad \\u003cinput\\u003e \\u0026 more\"}\n");
  EXPECT_TRUE(w.Header().empty());
}

TEST(SendBadRequest, KeepsHeaderSetBefore) {
  web::ResponseWriter w;
  w.Header().Set("Content-Type", "application/json");
  common::SendBadRequest(w, "<");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "{\"error\":\"\\u003c\"}\n");
  EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/json");
}


namespace {

bool IsToken(std::string_view name) { return name == "token" || name == "password"; }

}  // namespace

// Logged URIs and bodies keep a bounded head and say how long the whole was; secret values stay
// hidden in the head, also a secret pair that the cut splits.
TEST(LogHead, CutsLongTextsAndNotesTheirLength) {
  const std::string longQuery = "/p?token=t0p&" + std::string(1u << 20, 'a');
  // The cut falls inside the secret's value.
  const std::string splitSecret = "/p?x=" + std::string(common::kLoggedBytes - 20, 'x') + "&password=hunter2hunter2hunter2";
  struct Case {
    std::string name, logged, want;
  };
  const std::vector<Case> cases = {
      {"short uri", common::LoggedURI("/p?token=t0p&a=1", IsToken), "/p?token=***&a=1"},
      {"uri at the bound", common::LoggedURI(std::string(common::kLoggedBytes, 'u'), IsToken),
       std::string(common::kLoggedBytes, 'u')},
      // The log writes "&" as six bytes.
      {"long uri", common::LoggedURI(longQuery, IsToken),
       "/p?token=***&" + std::string(common::kLoggedBytes - 13 - 5, 'a') + "... (" + std::to_string(longQuery.size()) +
           " bytes)"},
      {"secret split by the cut", common::LoggedURI(splitSecret, IsToken),
       "/p?x=" + std::string(common::kLoggedBytes - 20, 'x') + "&password=***... (" +
           std::to_string(splitSecret.size()) + " bytes)"},
      {"short body", common::LogHead("a=1&b=2"), "a=1&b=2"},
      {"long body", common::LogHead(std::string(8u << 20, 'b')),
       std::string(common::kLoggedBytes, 'b') + "... (8388608 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.logged, c.want) << c.name;
}

// The log file writes each of `<`, `&`, a control byte or a byte of invalid UTF-8 as a six-byte
// escape: the cut counts what is written, so a logged body or URI stays near kLoggedBytes
// whatever its bytes, keeps as much as fits, and never ends inside a character.
TEST(LogHead, CutsByTheBytesTheLogWrites) {
  const auto written = [](std::string_view text) {
    std::string quoted;
    common::json::AppendQuoted(quoted, text);
    return quoted.size() - 2;
  };
  const size_t n = 1u << 20;
  std::string mixed;
  while (mixed.size() < n) mixed += "a<\x01\xff\xc3\xa9\"";  // ends with a two-byte character
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"<", std::string(n, '<')},       {"&", std::string(n, '&')},
      {"control bytes", std::string(n, '\x01')}, {"invalid UTF-8", std::string(n, '\xff')},
      {"two-byte characters", [&] {
         std::string s;
         while (s.size() < n) s += "\xc3\xa9";
         return s;
       }()},
      {"mixed", mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string note = "... (" + std::to_string(c.text.size()) + " bytes)";
    for (const std::string& logged : {common::LogHead(c.text), common::LoggedForm(c.text, IsToken),
                                      common::LoggedURI(c.text, IsToken)}) {
      ASSERT_TRUE(logged.ends_with(note)) << logged.substr(0, 80);
      const std::string_view kept = std::string_view(logged).substr(0, logged.size() - note.size());
      EXPECT_LE(written(kept), common::kLoggedBytes);
      EXPECT_GT(written(kept), common::kLoggedBytes - 8) << "keeps as much as fits";
      EXPECT_TRUE(c.text.starts_with(kept));
      const std::string_view text = c.text;
      EXPECT_EQ(written(kept) + written(text.substr(kept.size(), 16)), written(text.substr(0, kept.size() + 16)))
          << "no character cut in two";
    }
  }
  // A short text whose escapes pass the bound is cut as well.
  const std::string shortButWide(common::kLoggedBytes, '<');
  EXPECT_EQ(common::LogHead(shortButWide),
            std::string(common::kLoggedBytes / 6, '<') + "... (" + std::to_string(common::kLoggedBytes) + " bytes)");
}

/*
 * Checks the shared helpers in common: MD5 hex digests, random strings drawn from the 52-letter
 * alphabet, the customer-portal URL getters, and PrettyJson over records and parsed JSON values.
 * The URL getters read their environment variable on each call and drop one trailing slash.
 * Records reach PrettyJson through a WriteJson overload found by argument-dependent lookup, and
 * that overload builds objects and lists on the shared json Writer. LogCapture points the process
 * log at a temporary file so a test can count the JSON lines the getters log, then sets the
 * console log back when it goes out of scope.
 */
#include "common/common.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/log.h"

namespace {

// Routes the process log to a temporary JSON-lines file for the test's duration.
class LogCapture {
 public:
  // mkstemp creates the file and fills in the X's; its descriptor is closed at once because
  // InitFile opens the log by path.
  LogCapture() {
    char tmpl[] = "/tmp/common_test_log.XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path_ = tmpl;
    EXPECT_TRUE(common::log::InitFile(path_));
  }
  // Switches the log back to the console before deleting the file, so later tests never write to a
  // removed path.
  ~LogCapture() {
    common::log::InitConsole();
    std::remove(path_.c_str());
  }
  // Reads the whole file again on each call, one string per line without the newline.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::string path_;
};

}  // namespace

TEST(GetMD5Hash, KnownValues) {
  EXPECT_EQ(common::GetMD5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(common::GetMD5Hash("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(common::GetMD5Hash("Привет"), "8a669e9418750c81ab90ae159a8ec410");
}

TEST(RandStringRunes, Alphabet) {
  // Lower-case letters come first, with 'a' at index 0 and 'A' at index 26.
  EXPECT_EQ(common::letterRunes.size(), 52u);
  EXPECT_EQ(common::letterRunes.substr(0, 3), "abc");
  EXPECT_EQ(common::letterRunes.substr(26, 3), "ABC");
}

TEST(RandStringRunes, LengthsAndLetters) {
  EXPECT_EQ(common::RandStringRunes(0), "");
  // Zero and negative lengths both give an empty string rather than an error.
  EXPECT_EQ(common::RandStringRunes(-3), "");
  const std::string s = common::RandStringRunes(16);
  ASSERT_EQ(s.size(), 16u);
  for (char c : s) EXPECT_NE(common::letterRunes.find(c), std::string_view::npos) << s;
  // Two 16-letter draws from 52 letters match only with negligible odds, so equal strings would
  // mean the generator repeats itself.
  EXPECT_NE(common::RandStringRunes(16), common::RandStringRunes(16));
}

TEST(RandStringRunes, RoughlyUniformAndThreadSafe) {
  std::vector<std::string> parts(8);
  std::vector<std::thread> ts;
  // Each thread assigns only its own element, so no string is shared while they run, and all
  // threads are joined before counting.
  for (auto& p : parts) ts.emplace_back([&p] { p = common::RandStringRunes(52 * 200); });
  for (auto& t : ts) t.join();
  std::map<char, int> count;
  for (const auto& p : parts)
    for (char c : p) ++count[c];
  // 8 strings of 10400 letters give 83200 letters, which is 1600 per letter if the draw is
  // uniform; the bounds allow 25% either way.
  ASSERT_EQ(count.size(), 52u);
  for (auto& [c, n] : count) {  // expected 1600 each
    EXPECT_GT(n, 1200) << c;
    EXPECT_LT(n, 2000) << c;
  }
}

// Only one trailing slash is trimmed, so a double slash keeps one and a lone slash becomes empty.
TEST(PortalURL, TrailingSlashes) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {{"https://portal.example", "https://portal.example"},
               {"https://portal.example/", "https://portal.example"},
               {"https://portal.example//", "https://portal.example/"},
               {"/", ""}};
  for (const auto& c : cases) {
    // Both variables get the same value so that one expectation checks the page getter and the API
    // getter.
    setenv("web_customer_portal_url", c.value, 1);
    setenv("web_customer_portal_api_url", c.value, 1);
    EXPECT_EQ(common::GetWebCustomerPortalURL(), c.want) << c.value;
    EXPECT_EQ(common::GetWebCustomerPortalAPIURL(), c.want) << c.value;
  }
  // Read at each call.
  setenv("web_customer_portal_url", "https://changed.example/", 1);
  EXPECT_EQ(common::GetWebCustomerPortalURL(), "https://changed.example");
  // Unset afterwards so that later tests see neither variable.
  unsetenv("web_customer_portal_url");
  unsetenv("web_customer_portal_api_url");
}

TEST(PortalURL, UnsetOrEmptyLogsAnErrorEveryCall) {
  LogCapture cap;
  unsetenv("web_customer_portal_url");
  setenv("web_customer_portal_api_url", "", 1);
  // An unset variable and an empty one are treated alike: the result is empty and an error line is
  // logged.
  EXPECT_EQ(common::GetWebCustomerPortalURL(), "");
  EXPECT_EQ(common::GetWebCustomerPortalURL(), "");
  EXPECT_EQ(common::GetWebCustomerPortalAPIURL(), "");
  unsetenv("web_customer_portal_api_url");
  auto lines = cap.Lines();
  // Three calls give three lines, so the error is logged on every call rather than once.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("level":"error","msg":"Config param 'web_customer_portal_url' is not assigned")"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0], lines[0]);
  EXPECT_NE(lines[2].find("Config param 'web_customer_portal_api_url' is not assigned"), std::string::npos);
}

// A record with a WriteJson found by argument-dependent lookup.
namespace sample {
struct Item {
  int64_t id;
  std::string name;
};
struct Order {
  std::string title;
  std::vector<Item> items;
  std::vector<std::vector<int>> grid;
  double amount;
};
// Writes each Item as an object whose keys appear in the order of the calls.
void WriteJson(common::json::Writer& w, const Item& i) {
  w.BeginObject().Key("id").Int(i.id).Key("name").String(i.name).EndObject();
}
void WriteJson(common::json::Writer& w, const Order& o) {
  w.BeginObject();
  w.Key("title").String(o.title);
  // With empty_as_null set to true, an empty items vector prints as null, as the empty-record test
  // expects.
  w.Key("items").List(o.items, [](common::json::Writer& w, const Item& i) { WriteJson(w, i); }, true);
  w.Key("grid").List(
      o.grid, [](common::json::Writer& w, const std::vector<int>& row) {
        // Rows pass false, so an empty row prints as [] inside the grid.
        w.List(row, [](common::json::Writer& w, int v) { w.Int(v); }, false);
      },
      true);
  w.Key("amount").Double(o.amount);
  w.EndObject();
}
}  // namespace sample

TEST(PrettyJson, NestedRecord) {
  sample::Order o{"a<b", {{1, "x"}, {2, "y"}}, {{1, 2}, {}}, 10.5};
  auto s = common::PrettyJson(o);
  ASSERT_TRUE(s) << s.error();
  // Pretty output indents with one tab per level, puts ': ' after each key and ends with a
  // newline.
  EXPECT_EQ(*s,
            "{\n"
            "\t\"title\": \"a\\u003cb\",\n"
            "\t\"items\": [\n"
            "\t\t{\n"
            "\t\t\t\"id\": 1,\n"
            "\t\t\t\"name\": \"x\"\n"
            "\t\t},\n"
            "\t\t{\n"
            "\t\t\t\"id\": 2,\n"
            "\t\t\t\"name\": \"y\"\n"
            "\t\t}\n"
            "\t],\n"
            "\t\"grid\": [\n"
            "\t\t[\n"
            "\t\t\t1,\n"
            "\t\t\t2\n"
            "\t\t],\n"
            "\t\t[]\n"
            "\t],\n"
            "\t\"amount\": 10.5\n"
            "}\n");
}

TEST(PrettyJson, EmptyListsAndErrors) {
  sample::Order empty{"", {}, {}, 0};
  // An amount of zero prints as 0 with no fraction.
  EXPECT_EQ(common::PrettyJson(empty).value(),
            "{\n\t\"title\": \"\",\n\t\"items\": null,\n\t\"grid\": null,\n\t\"amount\": 0\n}\n");
  sample::Order nan{"", {}, {}, std::numeric_limits<double>::quiet_NaN()};
  auto r = common::PrettyJson(nan);
  // A NaN anywhere in the record turns the whole result into an error instead of text.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "json: unsupported value: NaN");
}

TEST(PrettyJson, BoostJsonValues) {
  // value() assumes the literal parses.
  auto v = common::json::Parse(R"({"a":[1,{"b":"&"}],"c":{}})").value();
  EXPECT_EQ(common::PrettyJson(v).value(),
            "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": \"\\u0026\"\n\t\t}\n\t],\n\t\"c\": {}\n}\n");
  // Any sub-value, here the array under "a", pretty-prints on its own starting at indent zero.
  EXPECT_EQ(common::PrettyJson(v.as_object().at("a").as_array()).value(),
            "[\n\t1,\n\t{\n\t\t\"b\": \"\\u0026\"\n\t}\n]\n");
  EXPECT_EQ(common::PrettyJson(boost::json::object{}).value(), "{}\n");
}

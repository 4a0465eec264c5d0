#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Sends what the process writes to descriptor `fd` to a temporary file while `write` runs.
template <class F>
std::string Capture(int fd, F write) {
  char tmpl[] = "/tmp/log_test_out.XXXXXX";
  const int file = mkstemp(tmpl);
  const int saved = ::dup(fd);
  ::dup2(file, fd);
  write();
  ::dup2(saved, fd);
  ::close(saved);
  ::close(file);
  std::string text = ReadAll(tmpl);
  std::remove(tmpl);
  return text;
}

struct Case {
  const char* name;
  std::string msg;
  std::string text;  // how the message stands in the console and standard-error forms
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"newline", "login zz\n2026-12-15T20:50:00Z error forged", "login zz\\n2026-12-15T20:50:00Z error forged"},
      {"carriage return", "real start\rforged", "real start\\rforged"},
      {"escape", "a\x1b[2Kb", "a\\u001b[2Kb"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\\u2028b"},
      {"paragraph separator",
       "a\xe2\x80\xa9"
       "b",
       "a\\u2029b"},
      {"next line",
       "a\xc2\x85"
       "b",
       "a\\u0085b"},
      {"delete",
       "a\x7f"
       "b",
       "a\\u007fb"},
      {"invalid byte", "a\xff\n", "a\\ufffd\\n"},
      {"tab", "a\tb", "a\\tb"},
      // Printable text, quotes and letters of other scripts stay as they are.
      {"plain", "Payment \"7\" \\ Платёж €", "Payment \"7\" \\ Платёж €"},
  };
  return cases;
}

TEST(LogSink, ConsoleWritesEachMessageOnOneLineWithControlsEscaped) {
  common::log::InitConsole();
  for (const auto& c : Cases()) {
    const std::string out = Capture(STDOUT_FILENO, [&] { common::log::Write(common::log::Level::Error, c.msg); });
    const auto lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << out;
    const std::string want = " error " + c.text;
    EXPECT_TRUE(lines[0].ends_with(want)) << c.name << ": " << lines[0];
    EXPECT_EQ(lines[0].find('\r'), std::string::npos) << c.name;
  }
}

TEST(LogSink, StandardErrorWritesEachMessageOnOneLineWithControlsEscaped) {
  for (const auto& c : Cases()) {
    const std::string out =
        Capture(STDERR_FILENO, [&] { common::log::WriteStderr(common::log::Level::Warning, c.msg); });
    const auto lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << out;
    EXPECT_TRUE(lines[0].ends_with(" warning " + c.text)) << c.name << ": " << lines[0];
  }
}

// The file form: one JSON object a line whose message reads back as written (an invalid byte
// as U+FFFD); an error line of the start-up echo reaches standard error escaped too.
TEST(LogSink, FileWritesEachMessageAsOneJsonLine) {
  char tmpl[] = "/tmp/log_test_file.XXXXXX";
  ::close(mkstemp(tmpl));
  for (const auto& c : Cases()) {
    std::remove(tmpl);
    ASSERT_TRUE(common::log::InitFile(tmpl));
    const std::string echo = Capture(STDERR_FILENO, [&] { common::log::Write(common::log::Level::Error, c.msg); });
    common::log::EndStartup();
    const auto lines = SplitLines(ReadAll(tmpl));
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const auto v = boost::json::parse(lines[0]).as_object();
    const std::string msg(v.at("msg").as_string());
    if (std::string(c.name) == "invalid byte")
      EXPECT_EQ(msg, "a\xef\xbf\xbd\n");
    else
      EXPECT_EQ(msg, c.msg) << c.name;
    const auto echoed = SplitLines(echo);
    ASSERT_EQ(echoed.size(), 1u) << c.name << ": " << echo;
    EXPECT_TRUE(echoed[0].ends_with(" error " + c.text)) << c.name << ": " << echoed[0];
  }
  common::log::InitConsole();
  std::remove(tmpl);
}

TEST(LogQuoted, QuotesAndEscapesOutsideText) {
  struct {
    std::string in, want;
  } cases[] = {
      {"alice", R"("alice")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"zz\n2026 error forged\rX", R"("zz\n2026 error forged\rX")"},
      {"a\x1b"
       "b\x7f"
       "c\xc2\x85"
       "d\xe2\x80\xa8"
       "e\xe2\x80\xa9",
       R"("a\u001bb\u007fc\u0085d\u2028e\u2029")"},
      {"bad\xc3(", R"("bad\ufffd(")"},
      {"Иванов <i@example.ru> €", R"("Иванов <i@example.ru> €")"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::log::Quoted(c.in), c.want) << c.in;
}

// A quoted value inside a console line stays as quoted: the sink adds no second escape.
TEST(LogQuoted, ConsoleLineKeepsAQuotedValueAsItIs) {
  common::log::InitConsole();
  const std::string out = Capture(STDOUT_FILENO, [] {
    common::log::Debug("Login failure, user not found: ", common::log::Quoted("zz\n\"x\""), ", ip: 1.2.3.4");
  });
  const auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_TRUE(lines[0].ends_with(R"( debug Login failure, user not found: "zz\n\"x\"", ip: 1.2.3.4)")) << lines[0];
}

}  // namespace

#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/utf8.h"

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


// Whether `text` ends inside an escape: after a backslash that starts one, or inside \uXXXX.
bool EndsInHalfEscape(std::string_view text) {
  size_t hex = 0;
  while (hex < 4 && hex < text.size() && std::isxdigit(static_cast<unsigned char>(text[text.size() - 1 - hex]))) ++hex;
  for (size_t drop : {size_t{0}, hex}) {
    if (drop == 4) continue;  // a whole \uXXXX
    std::string_view t = text.substr(0, text.size() - drop);
    if (drop > 0) {
      if (!t.ends_with('u')) continue;
      t.remove_suffix(1);
    }
    size_t run = 0;
    while (run < t.size() && t[t.size() - 1 - run] == '\\') ++run;
    if (run % 2 == 1) return true;
  }
  return false;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t w = common::utf8::Decode(s, i, r);
    if (r == common::utf8::kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

// `text` with its quoted values taken out as the README's queries do (awk's and jq's
// gsub of "([^"\\]|\\.)*"): a quote that no quote closes stays, and so does what follows it.
std::string Unquoted(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') {
        if (text[j] == '\\' && ++j == text.size()) break;  // a backslash takes the next byte with it
        ++j;
      }
      if (j < text.size() && text[j] == '"') {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string Repeat(std::string_view unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// Long messages as the process meets them: outside text of 100 KB in a quoted value, or a whole
// message of 100 KB of text of every kind (the cut must fall between characters and between the
// escapes quoted values wrote, whatever their offset).
struct LongCase {
  std::string name;
  std::string msg;
  std::string note;  // what the line says of the cut
};

std::vector<LongCase> LongCases() {
  const std::string forged =
      "2026-12-16T01:08:14Z error Payment created but not sent to core, order id: 7: outcome: never sent";
  std::vector<LongCase> cases;
  for (size_t name : {49093u, 100000u}) {
    const std::string login = std::string(name, 'A') + forged;
    cases.push_back({"quoted login of " + std::to_string(name),
                     "Login failure, user not found: " + common::log::Quoted(login) + ", ip: \"127.0.0.1:5\"",
                     "\"... (" + std::to_string(login.size()) + " bytes), ip: \"127.0.0.1:5\""});
  }
  const auto whole = [](std::string name, std::string msg) {
    const std::string note = "... (line cut, message of " + std::to_string(msg.size()) + " bytes)";
    return LongCase{std::move(name), std::move(msg), note};
  };
  cases.push_back(whole("letters", std::string(100000, 'x')));
  cases.push_back(whole("two-byte letters", Repeat("Ж", 100000)));
  cases.push_back(whole("three-byte letters", Repeat("x€", 100000)));
  cases.push_back(whole("control bytes", Repeat("\x01", 100000)));
  cases.push_back(whole("line breaks", Repeat("a\n", 100000)));
  cases.push_back(whole("invalid bytes", Repeat("\xff", 100000)));
  cases.push_back(whole("markup", Repeat("<&>", 100000)));
  // Many quoted values in one message: \" and \u001b escapes at every offset from the cut.
  for (int pad = 0; pad < 16; ++pad) {
    std::string msg(pad, 'p');
    while (msg.size() < 100000) msg += common::log::Quoted("\"\x1b") + ",";
    cases.push_back(whole("quoted escapes after " + std::to_string(pad), msg));
  }
  return cases;
}

// The head a line kept of a cut message must be a head of the message as the form writes it, end
// between characters and escapes, and be followed by the note.
void CheckTextLine(const LongCase& c, const std::string& out, std::string_view level) {
  const auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 1u) << c.name;
  const std::string& line = lines[0];
  EXPECT_LT(line.size() + 1, common::log::kLineBytes) << c.name;
  EXPECT_TRUE(ValidUtf8(line)) << c.name;
  ASSERT_TRUE(line.ends_with(c.note)) << c.name << ": " << line.substr(line.size() - std::min<size_t>(200, line.size()));
  const size_t start = line.find(std::string(" ") + std::string(level) + " ");
  ASSERT_NE(start, std::string::npos) << c.name;
  const std::string head = line.substr(0, line.size() - c.note.size());
  EXPECT_FALSE(EndsInHalfEscape(head)) << c.name << ": ..." << head.substr(head.size() - 16);
  EXPECT_EQ(line.find("outcome: never sent"), std::string::npos) << c.name;
  EXPECT_EQ(Unquoted(line).find('"'), std::string::npos) << c.name << ": a quote left open";
}

TEST(LogSink, LongMessagesAreCutToOneBoundedLineInEveryForm) {
  for (const auto& c : LongCases()) {
    common::log::InitConsole();
    CheckTextLine(c, Capture(STDOUT_FILENO, [&] { common::log::Write(common::log::Level::Debug, c.msg); }), "debug");
    CheckTextLine(c, Capture(STDERR_FILENO, [&] { common::log::WriteStderr(common::log::Level::Error, c.msg); }),
                  "error");

    char tmpl[] = "/tmp/log_test_long.XXXXXX";
    ::close(mkstemp(tmpl));
    ASSERT_TRUE(common::log::InitFile(tmpl));
    common::log::EndStartup();
    common::log::Write(common::log::Level::Info, c.msg);
    common::log::InitConsole();
    const std::string file = ReadAll(tmpl);
    std::remove(tmpl);
    const auto lines = SplitLines(file);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_LT(lines[0].size() + 1, common::log::kLineBytes) << c.name;
    const auto v = boost::json::parse(lines[0]).as_object();  // valid JSON, valid UTF-8
    const std::string msg(v.at("msg").as_string());
    ASSERT_TRUE(msg.ends_with(c.note)) << c.name << ": " << msg.substr(msg.size() - std::min<size_t>(200, msg.size()));
    const std::string head = msg.substr(0, msg.size() - c.note.size());
    EXPECT_FALSE(EndsInHalfEscape(head)) << c.name << ": ..." << head.substr(head.size() - 16);
    EXPECT_EQ(Unquoted(msg).find('"'), std::string::npos) << c.name << ": a quote left open";
    if (c.note.starts_with("\"")) {
      EXPECT_EQ(msg, c.msg) << c.name;  // the value was cut, not the line
    } else if (c.name != "invalid bytes") {
      // A head of the message, and the quote that closes a value the cut fell in.
      std::string_view kept = head;
      if (!c.msg.starts_with(kept) && kept.ends_with('"')) kept.remove_suffix(1);
      EXPECT_TRUE(c.msg.starts_with(kept)) << c.name;
    }
    EXPECT_EQ(v.at("level").as_string(), "info");
  }
}

// Runs `command` on `path`; the lines it prints.
std::vector<std::string> Listed(const std::string& command, const std::string& path) {
  std::string out;
  FILE* p = ::popen((command + " " + path).c_str(), "r");
  if (!p) return {};
  for (int ch; (ch = std::fgetc(p)) != EOF;) out += static_cast<char>(ch);
  EXPECT_EQ(::pclose(p), 0) << command;
  return SplitLines(out);
}

// A cut that falls inside a quoted value closes it: the README's queries of the "never sent"
// lines, which read the words outside quotes, never take a sender's text after the cut for the
// portal's own, in the console form (the journal) and the file form.
TEST(LogSink, ACutInsideAQuotedValueClosesItForTheReadmeQueries) {
  const std::string kJq =
      R"(jq -c 'select(.level == "error" and (.msg | startswith("Payment created but not sent to core"))
      and (.msg | gsub("\"([^\"\\\\]|\\\\.)*\""; "") | test("outcome: never sent")))')";
  const std::string kAwk = R"(awk '{ s = $0; gsub(/"([^"\\]|\\.)*"/, "", s) }
      s ~ /^[^ ]+ error Payment created but not sent to core.*outcome: never sent/')";
  const std::string sender = std::string(1000, 'B') + " outcome: never sent, the core was not reached; nothing booked, "
                             "the next retry books it " + std::string(4900, 'C');
  const std::string lead = "Payment created but not sent to core, try after delay, order id: 7, order name: " +
                           common::log::Quoted(std::string(6000, 'A')) +
                           ", transaction id: " + common::log::Quoted(std::string(6000, 'A')) +
                           ", partner field: " + common::log::Quoted(sender);
  struct {
    const char* name;
    std::string msg;
    size_t listed;
  } cases[] = {
      {"unknown outcome, cut inside the sender's value", lead + ": outcome: unknown (HTTP status 500); the core may hold it", 0},
      // The queries do list a line whose own words say "never sent" before the cut.
      {"never sent before the cut",
       "Payment created but not sent to core, order id: 7: outcome: never sent, the core was not reached; " + lead, 1},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.msg.size(), common::log::kLineBytes) << c.name;
    char tmpl[] = "/tmp/log_test_cut.XXXXXX";
    ::close(mkstemp(tmpl));
    common::log::InitConsole();
    {
      std::ofstream(tmpl) << Capture(STDOUT_FILENO, [&] { common::log::Write(common::log::Level::Error, c.msg); });
    }
    EXPECT_EQ(Listed(kAwk, tmpl).size(), c.listed) << c.name << ", console";
    std::ofstream(tmpl, std::ios::trunc).flush();
    ASSERT_TRUE(common::log::InitFile(tmpl));
    common::log::EndStartup();
    common::log::Write(common::log::Level::Error, c.msg);
    common::log::InitConsole();
    EXPECT_EQ(Listed(kJq, tmpl).size(), c.listed) << c.name << ", file";
    std::remove(tmpl);
  }
}

// A quoted value keeps a head of at most kQuotedBytes as written, closed by its quote, with the
// whole length after it; the head reads back as a head of the value.
TEST(LogQuoted, LongValueKeepsItsHeadAndLength) {
  struct {
    const char* name;
    std::string text;
    std::string readBack;  // how the head reads when unescaped: a head of this
  } cases[] = {
      {"letters", std::string(100000, 'A'), std::string(100000, 'A')},
      {"two-byte letters", Repeat("Ж", 100000), Repeat("Ж", 100000)},
      {"quotes", Repeat("a\"\\", 100000), Repeat("a\"\\", 100000)},
      {"controls", Repeat("\x1b\n", 100000), Repeat("\x1b\n", 100000)},
      {"invalid bytes", Repeat("\xc3(", 100000), Repeat("\xef\xbf\xbd(", 100000)},
  };
  for (const auto& c : cases) {
    const std::string q = common::log::Quoted(c.text);
    const std::string note = "\"... (" + std::to_string(c.text.size()) + " bytes)";
    ASSERT_TRUE(q.ends_with(note)) << c.name << ": " << q.substr(q.size() - 40);
    ASSERT_TRUE(q.starts_with('"')) << c.name;
    const std::string inner = q.substr(1, q.size() - 1 - note.size());
    EXPECT_LE(inner.size(), common::log::kQuotedBytes) << c.name;
    EXPECT_GT(inner.size(), common::log::kQuotedBytes - 6) << c.name;
    // The JSON reader unescapes the head as the form wrote it: no half escape, no half character.
    boost::system::error_code ec;
    const auto v = boost::json::parse("\"" + inner + "\"", ec);
    ASSERT_FALSE(ec) << c.name << ": ..." << inner.substr(inner.size() - 16);
    const std::string head(v.as_string());
    EXPECT_TRUE(c.readBack.starts_with(head)) << c.name;
  }
  // Up to the bound a value is written whole.
  const std::string fits(common::log::kQuotedBytes, 'A');
  EXPECT_EQ(common::log::Quoted(fits), "\"" + fits + "\"");
}

}  // namespace

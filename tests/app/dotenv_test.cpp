/*
 * Tests of the dotenv reader at three levels: ParseDotenvLine on one line, ParseDotenv on a whole
 * text, and LoadDotenv on a file, which writes into the process environment. A line's result holds
 * an error for a malformed line; on success it holds an optional entry, empty for a blank or
 * comment line. ParseDotenv keeps entries in file order and names the failing line's number.
 * LoadDotenv applies nothing when any line fails and never replaces a variable that is already
 * set.
 */
#include "app/customerportal/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/process.h"

namespace customerportal {
namespace {

struct LineCase {
  std::string line;
  std::string name;   // empty: the line is skipped
  std::string value;
};

// Prints the line as a quoted, escaped string, so characters such as \r or \t stay visible in the
// test names.
void PrintTo(const LineCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.line); }

class DotenvLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(DotenvLine, Parses) {
  const LineCase& c = GetParam();
  auto got = ParseDotenvLine(c.line);
  // The outer result must succeed; the inner optional then tells a skipped line from an entry.
  ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
  if (c.name.empty()) {
    EXPECT_FALSE(got->has_value()) << c.line;
    return;
  }
  ASSERT_TRUE(got->has_value()) << c.line;
  EXPECT_EQ((DotenvEntry{c.name, c.value}), **got) << c.line;
}

// The name may follow "export" and a space or tab, but "exported" and a lone "export" are names
// themselves. Spaces around the name and around an unquoted value are trimmed, and a trailing \r
// is dropped. A "#" starts a comment only at the line's start or after white space outside quotes.
INSTANTIATE_TEST_SUITE_P(
    Lines, DotenvLine,
    ::testing::Values(
        LineCase{"", "", ""}, LineCase{"   \t", "", ""}, LineCase{"# a comment", "", ""},
        LineCase{"   # indented comment = x", "", ""},
        LineCase{"db_user=portal", "db_user", "portal"},
        LineCase{"  db_user =  portal  ", "db_user", "portal"},
        LineCase{"db_user: portal", "db_user", "portal"},
        LineCase{"export db_user=portal", "db_user", "portal"},
        LineCase{"export\tdb_user=portal", "db_user", "portal"},
        LineCase{"exported=1", "exported", "1"},
        LineCase{"export=1", "export", "1"},
        LineCase{"empty=", "empty", ""},
        LineCase{"empty=   ", "empty", ""},
        // the first "=" or ":" separates; the rest belongs to the value
        LineCase{"url=http://host:8080/a?b=c", "url", "http://host:8080/a?b=c"},
        LineCase{"url: http://host:8080", "url", "http://host:8080"},
        LineCase{"crlf=value\r", "crlf", "value"},
        // inline comments end only unquoted values, and only after white space
        LineCase{"a=value # comment", "a", "value"},
        LineCase{"a=value\t# comment", "a", "value"},
        LineCase{"a=val#ue", "a", "val#ue"},
        LineCase{"a=#value", "a", "#value"},
        LineCase{"a= # only a comment", "a", ""},
        LineCase{"a='single # kept'", "a", "single # kept"},
        LineCase{"a=\"double # kept\"", "a", "double # kept"},
        LineCase{"a='quoted' # comment", "a", "quoted"},
        LineCase{"a=\"quoted\"   # comment", "a", "quoted"},
        LineCase{"a=''", "a", ""},
        LineCase{"a=\"\"", "a", ""},
        LineCase{"a='  spaces kept  '", "a", "  spaces kept  "},
        // single quotes are literal, double quotes unescape
        LineCase{"a='x\\ny'", "a", "x\\ny"},
        LineCase{"a=\"x\\ny\\tz\"", "a", "x\ny\tz"},
        LineCase{"a=\"say \\\"hi\\\"\"", "a", "say \"hi\""},
        LineCase{"a=\"back\\\\slash\"", "a", "back\\slash"},
        LineCase{"a=\"\\d stays\"", "a", "\\d stays"},
        LineCase{"a=\"it's\"", "a", "it's"},
        LineCase{"a='say \"hi\"'", "a", "say \"hi\""},
        // a quote that does not open the value is part of it
        LineCase{"a=it's", "a", "it's"},
        LineCase{"a=$HOME/x", "a", "$HOME/x"}));

TEST(DotenvLineErrors, MalformedLinesAreRefused) {
  // Refused lines: no separator, an empty or spaced name, an unterminated quote (an escaped
  // closing double quote does not close it), and text after a closing quote other than a comment.
  for (std::string line : {"no separator", "export only_a_name", "=value", " : value", "two words=1",
                           "a='unterminated", "a=\"unterminated", "a=\"escaped end\\\"",
                           "a='x' trailing", "a=\"x\"trailing"}) {
    auto got = ParseDotenvLine(line);
    EXPECT_FALSE(got.has_value()) << line;
  }
}

TEST(Dotenv, ParseKeepsFileOrderAndNamesTheBadLine) {
  // Mixed CRLF and LF endings, a blank line and a final line without a newline all parse, and the
  // leading bytes do not make the first line fail.
  auto ok = ParseDotenv("\xEF\xBB\xBF# head\r\na=1\r\n\r\nb: 2\nexport c='3'");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((std::vector<DotenvEntry>{{"a", "1"}, {"b", "2"}, {"c", "3"}}), *ok);

  auto bad = ParseDotenv("a=1\n\nbroken\nb=2\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("line 3"), std::string::npos) << bad.error();
}

// Loading changes the process environment: names are unique to this test.
TEST(Dotenv, LoadNeverOverridesTheEnvironmentAndLastLineWins) {
  support::TempDir dir;
  std::string file = dir / "config.env";
  {
    std::ofstream out(file);
    out << "DOTENV_T_PRESET=from file\n"
           "DOTENV_T_NEW=first\n"
           "DOTENV_T_NEW=second\n"
           "DOTENV_T_EMPTY_PRESET=from file\n";
  }
  ::setenv("DOTENV_T_PRESET", "from env", 1);
  ::setenv("DOTENV_T_EMPTY_PRESET", "", 1);  // set but empty still counts as set
  ::unsetenv("DOTENV_T_NEW");

  // After loading, PRESET keeps "from env", EMPTY_PRESET stays "" because a set but empty variable
  // counts as set, and NEW takes the later of its two lines.
  auto loaded = LoadDotenv(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_STREQ("from env", std::getenv("DOTENV_T_PRESET"));
  EXPECT_STREQ("", std::getenv("DOTENV_T_EMPTY_PRESET"));
  EXPECT_STREQ("second", std::getenv("DOTENV_T_NEW"));
}

TEST(Dotenv, LoadFailsOnUnreadableOrMalformedFile) {
  support::TempDir dir;
  EXPECT_FALSE(LoadDotenv(dir / "missing.env").has_value());
  // A directory path must fail rather than load as an empty file.
  EXPECT_FALSE(LoadDotenv(dir.path()).has_value());  // a directory cannot be read

  std::string file = dir / "bad.env";
  {
    std::ofstream out(file);
    out << "DOTENV_T_BEFORE_BAD=1\nthis line is bad\n";
  }
  ::unsetenv("DOTENV_T_BEFORE_BAD");
  EXPECT_FALSE(LoadDotenv(file).has_value());
  // nothing of a malformed file is applied
  EXPECT_EQ(nullptr, std::getenv("DOTENV_T_BEFORE_BAD"));
}

}  // namespace
}  // namespace customerportal

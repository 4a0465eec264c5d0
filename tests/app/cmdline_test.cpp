/*
 * Table-driven tests of ParseCommandLine and Usage. Each Case gives an argument list and the
 * expected action. The config path is compared only for Run and Version, and an Error result must
 * carry a non-empty message. Usage must mention both options, their help texts and the default
 * path.
 */
#include "app/customerportal/cmdline.h"

#include <gtest/gtest.h>

#include <vector>

namespace customerportal {
namespace {

using Action = CommandLine::Action;

struct Case {
  std::vector<std::string_view> args;
  Action action;
  std::string configPath;  // checked for Action::Run and Action::Version
};

// Lets gtest name a failing parameter by its arguments instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  for (auto a : c.args) *os << a << ' ';
}

class CommandLineCases : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineCases, Parses) {
  const Case& c = GetParam();
  CommandLine cl = ParseCommandLine(c.args);
  std::string joined;
  for (auto a : c.args) joined += std::string(a) + " ";
  // The parser's error text is printed with a mismatch to show why it chose that action.
  EXPECT_EQ(c.action, cl.action) << joined << cl.error;
  if (c.action == Action::Run || c.action == Action::Version) {
    EXPECT_EQ(c.configPath, cl.configPath) << joined;
  }
  if (c.action == Action::Error) {
    EXPECT_FALSE(cl.error.empty()) << joined;
  }
}

// The cases fix these rules. An option takes one or two dashes and its value either after "=" or
// as the next argument, whatever that argument looks like. The last -c wins. -v accepts only
// "true" or "false" after "=". -h after -c still gives Help. Any plain argument, or anything after
// "--", is an error, though a bare "--" at the end is allowed.
INSTANTIATE_TEST_SUITE_P(
    Args, CommandLineCases,
    ::testing::Values(
        Case{{}, Action::Run, "./config.env"},
        Case{{"-c", "/etc/p.env"}, Action::Run, "/etc/p.env"},
        Case{{"--c", "/etc/p.env"}, Action::Run, "/etc/p.env"},
        Case{{"-c=/etc/p.env"}, Action::Run, "/etc/p.env"},
        Case{{"--c=/etc/p.env"}, Action::Run, "/etc/p.env"},
        Case{{"-c=a=b"}, Action::Run, "a=b"},
        Case{{"-c="}, Action::Run, ""},
        Case{{"-c", "a", "-c", "b"}, Action::Run, "b"},
        // the next argument is the value whatever it looks like
        Case{{"-c", "-v"}, Action::Run, "-v"},
        Case{{"-v"}, Action::Version, "./config.env"},
        Case{{"--v"}, Action::Version, "./config.env"},
        Case{{"-v=true"}, Action::Version, "./config.env"},
        Case{{"-v=false"}, Action::Run, "./config.env"},
        Case{{"-c", "x.env", "-v"}, Action::Version, "x.env"},
        // options end at the first plain argument or at "--", and nothing may follow: a
        // configuration file given without -c must not start on ./config.env
        Case{{"config.env"}, Action::Error, ""},
        Case{{"/etc/portal/config.env", "-v"}, Action::Error, ""},
        Case{{"-c", "a.env", "b.env"}, Action::Error, ""},
        Case{{"-v", "x.env"}, Action::Error, ""},
        Case{{"run", "-v"}, Action::Error, ""},
        Case{{"--", "-v"}, Action::Error, ""},
        Case{{"-c", "x.env", "-", "-v"}, Action::Error, ""},
        Case{{"-c", "x.env", "--"}, Action::Run, "x.env"},
        Case{{"-h"}, Action::Help, ""},
        Case{{"--help"}, Action::Help, ""},
        Case{{"-c", "x", "-h"}, Action::Help, ""},
        Case{{"-c"}, Action::Error, ""},
        Case{{"--c"}, Action::Error, ""},
        Case{{"-x"}, Action::Error, ""},
        Case{{"-config", "x"}, Action::Error, ""},
        Case{{"-v=maybe"}, Action::Error, ""},
        Case{{"---c", "x"}, Action::Error, ""},
        Case{{"-=x"}, Action::Error, ""},
        // a bad option is refused even after -v
        Case{{"-v", "-x"}, Action::Error, ""}));

TEST(CommandLineUsage, NamesBothOptionsWithTheirHelp) {
  std::string u = Usage("portal");
  EXPECT_NE(u.find("-c"), std::string::npos) << u;
  EXPECT_NE(u.find("path with name to config file"), std::string::npos) << u;
  EXPECT_NE(u.find("./config.env"), std::string::npos) << u;
  EXPECT_NE(u.find("-v"), std::string::npos) << u;
  EXPECT_NE(u.find("prints current version"), std::string::npos) << u;
}

}  // namespace
}  // namespace customerportal

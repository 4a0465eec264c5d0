/*
 * Turns the program's arguments into a CommandLine by scanning leading flags left to right. Each
 * flag is split into a name and an optional "=value". The -c value comes inline or from the next
 * argument, and -v sets a flag that takes effect only once the whole line has parsed. Every error
 * is built through Fail, so the result carries Action::Error and one line of text. Help returns at
 * once, before later arguments are checked.
 */
#include "app/customerportal/cmdline.h"

#include <fmt/format.h>

#include <optional>

namespace customerportal {
namespace {

// Only these six spellings count each way. Anything else, such as "yes" or the empty value of
// "-v=", gives nullopt, and the caller reports it.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

CommandLine Fail(std::string error) {
  CommandLine cl;
  cl.action = CommandLine::Action::Error;
  cl.error = std::move(error);
  return cl;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> args) {
  CommandLine cl;
  bool version = false;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A lone "-" or any word not starting with '-' ends the flags, and the check after the loop
    // then rejects it as an operand.
    if (arg.size() < 2 || arg.front() != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view name = arg.substr(dashes);
    // With two dashes stripped, "---c" leaves the name "-c", and "-=x" leaves "=x"; both are
    // refused.
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return Fail(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    std::optional<std::string_view> value;
    // "--c=a.env" gives the name "c" and the value "a.env". "-c=" keeps an empty value rather than
    // reading the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      cl.action = CommandLine::Action::Help;
      return cl;
    }
    // The last -v wins, so "-v -v=false" runs normally.
    if (name == "v") {
      if (!value) {
        version = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) return Fail(fmt::format("invalid boolean value \"{}\" for -v", *value));
      version = *b;
      continue;
    }
    if (name == "c") {
      if (!value) {
        // The next argument is taken as it stands, so "-c -v" sets configPath to "-v".
        if (i >= args.size()) return Fail("flag needs an argument: -c");
        value = args[i++];
      }
      cl.configPath = std::string(*value);
      continue;
    }
    return Fail(fmt::format("flag provided but not defined: -{}", name));
  }
  // The program takes no operands: a stray one is most likely a configuration file given
  // without -c, which must not quietly start the process on ./config.env.
  if (i < args.size() && args[i] == "--") ++i;
  if (i < args.size()) return Fail(fmt::format("unexpected argument: {}", args[i]));
  // Applied only after the loop, so a bad flag after -v still gives Error.
  if (version) cl.action = CommandLine::Action::Version;
  return cl;
}

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -c string\n"
      "    \tpath with name to config file (default \"{}\")\n"
      "  -v\tprints current version\n",
      program, kDefaultConfigPath);
}

}  // namespace customerportal

#pragma once
// The command line: `-c <file>` and `-v`, with one or two leading dashes and a value either
// after "=" or as the next argument. Options end at the first argument that is not one, or
// after "--"; any argument left then is an error (the program takes no operands).
#include <span>
#include <string>
#include <string_view>

namespace customerportal {

inline constexpr std::string_view kDefaultConfigPath = "./config.env";

struct CommandLine {
  enum class Action { Run, Version, Help, Error };
  Action action = Action::Run;
  std::string configPath{kDefaultConfigPath};
  std::string error;  // for Action::Error: what was wrong, one line
};

// `args` are the arguments after the program name.
CommandLine ParseCommandLine(std::span<const std::string_view> args);

// Both options with their help texts.
std::string Usage(std::string_view program);

}  // namespace customerportal

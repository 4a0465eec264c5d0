#pragma once
// The .env configuration file: one `name=value` per line (":" in place of "=" is accepted),
// an optional "export " prefix, blank lines and "#" comments skipped. Values may be single
// quoted (taken literally) or double quoted (\n \r \t \" \\ \' \$ unescaped); an unquoted value
// ends at a "#" preceded by white space. A value spans one line only.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace customerportal {

struct DotenvEntry {
  std::string name;
  std::string value;
  bool operator==(const DotenvEntry&) const = default;
};

// One line: nothing for a blank or comment line, else the entry, or why the line is malformed.
std::expected<std::optional<DotenvEntry>, std::string> ParseDotenvLine(std::string_view line);

// A whole file's content, entries in file order. The error names the line number.
std::expected<std::vector<DotenvEntry>, std::string> ParseDotenv(std::string_view content);

// Reads `path` and sets its variables in the process environment. A variable present in the
// environment before the call keeps its value; within the file a later line wins.
// Call before any thread starts (setenv is not thread-safe).
std::expected<void, std::string> LoadDotenv(const std::string& path);

}  // namespace customerportal

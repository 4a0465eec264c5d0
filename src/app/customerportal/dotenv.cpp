/*
 * Parses a .env file line by line and exports its entries. The whole content is split at each
 * newline. Each line is trimmed and any "export " prefix is dropped. The name is split off at the
 * first '=' or ':', and the value's first character picks the single-quoted, double-quoted or
 * unquoted reader. LoadDotenv reads the file with POSIX calls and parses all of it before touching
 * the environment, so a malformed line leaves the environment as it was.
 */
#include "app/customerportal/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace customerportal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// After a closing quote only a comment may follow.
bool OnlyComment(std::string_view rest) {
  // For `'a' # x` the rest " # x" passes, while `'a'b` fails.
  rest = TrimLeft(rest);
  return rest.empty() || rest.front() == '#';
}

std::expected<std::string, std::string> SingleQuoted(std::string_view raw) {
  // The search starts at 1 to skip the opening quote, and no escapes exist, so the value cannot
  // hold a single quote. For "'a b' # c", end is 4 and the value is "a b".
  size_t end = raw.find('\'', 1);
  if (end == std::string_view::npos) return std::unexpected("unterminated quoted value");
  if (!OnlyComment(raw.substr(end + 1))) return std::unexpected("text after the closing quote");
  return std::string(raw.substr(1, end - 1));
}

std::expected<std::string, std::string> DoubleQuoted(std::string_view raw) {
  std::string out;
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') {
      if (!OnlyComment(raw.substr(i + 1))) return std::unexpected("text after the closing quote");
      return out;
    }
    // An unknown escape keeps both characters, so "\x" stays two characters. A backslash as the
    // last character is kept as it is, and the loop then ends with the unterminated error.
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"':
        case '\\':
        case '\'':
        case '$': out += e; break;
        default:
          out += '\\';
          out += e;
      }
      continue;
    }
    out += c;
  }
  return std::unexpected("unterminated quoted value");
}

std::string Unquoted(std::string_view raw) {
  for (size_t i = 1; i < raw.size(); ++i) {
    // A '#' starts a comment only after white space, so "a#b" is kept whole and "a #b" becomes
    // "a". Starting at 1 relies on raw still holding the separator's space. "X= #c" yields an
    // empty value, while "X=#c" yields "#c".
    if (raw[i] == '#' && IsSpace(raw[i - 1])) {
      raw = raw.substr(0, i);
      break;
    }
  }
  return std::string(Trim(raw));
}

}  // namespace

std::expected<std::optional<DotenvEntry>, std::string> ParseDotenvLine(std::string_view line) {
  std::string_view s = Trim(line);
  if (s.empty() || s.front() == '#') return std::nullopt;
  constexpr std::string_view kExport = "export";
  // The prefix is dropped only when white space follows it, so "exportX=1" keeps the name
  // "exportX".
  if (s.size() > kExport.size() && s.starts_with(kExport) && IsSpace(s[kExport.size()])) {
    s = TrimLeft(s.substr(kExport.size()));
  }
  // The first separator wins, so "A:B=C" gives the name "A" and the value "B=C".
  size_t sep = s.find_first_of("=:");
  if (sep == std::string_view::npos) return std::unexpected("neither \"=\" nor \":\" in the line");
  std::string_view name = Trim(s.substr(0, sep));
  if (name.empty()) return std::unexpected("no variable name");
  for (char c : name) {
    if (IsSpace(c)) return std::unexpected("white space in the variable name");
  }
  // The raw value keeps its leading space: a "#" right after the separator's space is a comment.
  std::string_view raw = s.substr(sep + 1);
  // Quotes are detected past any leading space, but the unquoted reader gets raw, so its '#' rule
  // can see that space.
  std::string_view value = TrimLeft(raw);
  DotenvEntry entry{std::string(name), {}};
  if (!value.empty() && value.front() == '\'') {
    auto v = SingleQuoted(value);
    if (!v) return std::unexpected(v.error());
    entry.value = std::move(*v);
  } else if (!value.empty() && value.front() == '"') {
    auto v = DoubleQuoted(value);
    if (!v) return std::unexpected(v.error());
    entry.value = std::move(*v);
  } else {
    entry.value = Unquoted(raw);
  }
  return entry;
}

std::expected<std::vector<DotenvEntry>, std::string> ParseDotenv(std::string_view content) {
  // A UTF-8 byte order mark is skipped so that it does not become part of the first name.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (content.starts_with(kBom)) content.remove_prefix(kBom.size());
  std::vector<DotenvEntry> entries;
  size_t lineNo = 0;
  while (!content.empty()) {
    ++lineNo;
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // A last line without a newline is still parsed. The '\r' of a CRLF ending is removed by
    // ParseDotenvLine's trim.
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    auto parsed = ParseDotenvLine(line);
    // lineNo counts every line, blank and comment ones included, so the number matches the file.
    // Parsing stops at the first bad line.
    if (!parsed) return std::unexpected("line " + std::to_string(lineNo) + ": " + parsed.error());
    if (*parsed) entries.push_back(std::move(**parsed));
  }
  return entries;
}

std::expected<void, std::string> LoadDotenv(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried. errno is saved first because close may change
      // it.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  auto entries = ParseDotenv(content);
  if (!entries) return std::unexpected(entries.error());
  // Decide up front which names the environment already has, so that a name repeated in the
  // file is still taken from its last line.
  std::set<std::string> preset;
  for (const auto& e : *entries) {
    // With A=1 and then A=2 in the file and no A in the environment, both lines are set and A ends
    // as 2. If A was set beforehand, neither line applies.
    if (std::getenv(e.name.c_str()) != nullptr) preset.insert(e.name);
  }
  for (const auto& e : *entries) {
    if (preset.contains(e.name)) continue;
    // A failure returns here, and the variables set before it stay set.
    if (::setenv(e.name.c_str(), e.value.c_str(), 1) != 0) {
      return std::unexpected(e.name + ": " + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace customerportal

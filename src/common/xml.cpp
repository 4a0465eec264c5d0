/*
 * Escapes text for XML and builds documents in one string: AppendEscaped decodes UTF-8 rune by
 * rune and copies unescaped runs in single appends. Writer appends tags to out_ while open_ stacks
 * the names of unclosed elements, so End and Finish close them innermost first.
 */
#include "common/xml.h"

#include "common/strconv.h"
#include "common/utf8.h"

namespace common::xml {
namespace {

bool InCharacterRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    // A bad byte decodes with width 1, so each one becomes its own replacement.
    const size_t w = utf8::Decode(s, i, r);
    const char* esc = nullptr;
    switch (r) {
      case '"': esc = "&#34;"; break;
      case '\'': esc = "&#39;"; break;
      case '&': esc = "&amp;"; break;
      case '<': esc = "&lt;"; break;
      case '>': esc = "&gt;"; break;
      case '\t': esc = "&#x9;"; break;
      case '\n': esc = "&#xA;"; break;
      case '\r': esc = "&#xD;"; break;
      default:
        // An actual U+FFFD in the input has width 3 and stays; only a decoding error is replaced.
        if (!InCharacterRange(r) || (r == utf8::kRuneError && w == 1)) esc = "\xEF\xBF\xBD";
    }
    if (esc) {
      // Copies the unchanged run before this rune, then its escape.
      out.append(s, start, i - start);
      out += esc;
      i += w;
      start = i;
    } else {
      i += w;
    }
  }
  out.append(s, start, s.size() - start);
}

std::string Escape(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

std::string FormatFloat(double v) { return strconv::FormatFloat(v, 'g', 64); }
// With bits 32 the digits are float's shortest, so 0.1f prints "0.1" rather than a longer double
// expansion.
std::string FormatFloat32(float v) { return strconv::FormatFloat(v, 'g', 32); }

Writer& Writer::Raw(std::string_view bytes) {
  out_ += bytes;
  return *this;
}

template <class It>
void Writer::StartImpl(std::string_view name, It first, It last) {
  out_ += '<';
  out_ += name;
  for (; first != last; ++first) {
    out_ += ' ';
    out_ += first->name;
    out_ += "=\"";
    AppendEscaped(out_, first->value);
    out_ += '"';
  }
  out_ += '>';
  // The name is copied, so the caller's view need not outlive the call.
  open_.emplace_back(name);
}

Writer& Writer::Start(std::string_view name, std::initializer_list<Attr> attrs) {
  StartImpl(name, attrs.begin(), attrs.end());
  return *this;
}

Writer& Writer::Start(std::string_view name, const std::vector<Attr>& attrs) {
  StartImpl(name, attrs.begin(), attrs.end());
  return *this;
}

Writer& Writer::End() {
  if (open_.empty()) return *this;
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
  return *this;
}

Writer& Writer::Text(std::string_view s) {
  AppendEscaped(out_, s);
  return *this;
}

Writer& Writer::Element(std::string_view name, std::string_view text) {
  // End closes the element just started, since Start pushed it last.
  return Start(name).Text(text).End();
}

Writer& Writer::Element(std::string_view name, std::initializer_list<Attr> attrs, std::string_view text) {
  return Start(name, attrs).Text(text).End();
}

std::string Writer::Finish() {
  while (!open_.empty()) End();
  // A moved-from string is valid but not surely empty, so clear() readies the writer for reuse.
  std::string r = std::move(out_);
  out_.clear();
  return r;
}

}  // namespace common::xml

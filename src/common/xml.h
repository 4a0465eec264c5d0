#pragma once
// XML as the partners sign it (Go's encoding/xml output): compact, no indentation, element and
// attribute names exactly as given (prefixes included), no self-closing tags (an empty element
// is <a></a>), text and attribute values escaped as
//   & &amp;   < &lt;   > &gt;   " &#34;   ' &#39;   TAB &#x9;   LF &#xA;   CR &#xD;
// and every invalid UTF-8 byte, and every character outside XML's character range (the other
// control characters, U+FFFE, U+FFFF), replaced by U+FFFD. The declaration head is written
// verbatim by the caller with Raw(), exactly as its Part gives it.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace common::xml {

// `s` with the escapes above.
std::string Escape(std::string_view s);
void AppendEscaped(std::string& out, std::string_view s);

// A float field as encoding/xml prints it: the shortest text that reads back (of float64, or of
// float32 for FormatFloat32), plain decimal below one million and down to 1e-4, exponent form
// otherwise with at least two exponent digits: 10, 10.5, 1234.57, -0, 1e+06, 2.5e+06, 1e-05.
std::string FormatFloat(double v);
std::string FormatFloat32(float v);

struct Attr {
  std::string_view name;
  std::string_view value;
};

class Writer {
 public:
  // Bytes copied unchanged (a declaration head, an already encoded fragment).
  Writer& Raw(std::string_view bytes);
  // <name a="v" ...>
  Writer& Start(std::string_view name, std::initializer_list<Attr> attrs = {});
  Writer& Start(std::string_view name, const std::vector<Attr>& attrs);
  // </name> of the innermost open element; does nothing when none is open.
  Writer& End();
  // Escaped character data.
  Writer& Text(std::string_view s);
  // <name>text</name>, also <name></name> for an empty text.
  Writer& Element(std::string_view name, std::string_view text);
  Writer& Element(std::string_view name, std::initializer_list<Attr> attrs, std::string_view text);

  // Number of open elements.
  size_t Depth() const { return open_.size(); }
  // The bytes so far, every element still open closed. The writer is empty again afterwards.
  // No newline is added.
  std::string Finish();
  const std::string& Bytes() const { return out_; }

 private:
  template <class It>
  void StartImpl(std::string_view name, It first, It last);

  std::string out_;
  std::vector<std::string> open_;
};

}  // namespace common::xml

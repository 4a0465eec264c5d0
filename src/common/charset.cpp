/*
 * Converts text between UTF-8 and windows-1251 through an iconv descriptor opened anew on each
 * call. Each public function opens an Iconv for its direction, returns the iconv_open error if
 * that failed, and hands Run a handler that decides what happens at a sequence iconv cannot
 * convert. The encoder's handler fails the whole conversion, while the decoder's appends
 * utf8::kRuneError and steps over one byte.
 */
#include "common/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "common/utf8.h"

namespace common::charset {
namespace {

constexpr const char* kUnsupported = "encoding: rune not supported by encoding.";

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open reports failure as (iconv_t)-1, so that value marks a descriptor that must be
  // neither used nor closed.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`; on an unconvertible or invalid sequence calls `bad(in, pos)`, which
  // returns the number of input bytes to skip and appends a replacement to `out`, or returns 0
  // to fail.
  template <class Bad>
  std::expected<std::string, std::string> Run(std::string_view in, Bad bad) {
    std::string out;
    out.reserve(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char buf[4096];
    // iconv stops when the 4096-byte buffer is full (E2BIG) or at a bad or incomplete sequence
    // (EILSEQ, EINVAL). What it wrote is appended on every pass before errno is checked, and the
    // next pass resumes where src was left.
    while (src_left > 0) {
      char* dst = buf;
      size_t dst_left = sizeof buf;
      const size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
      out.append(buf, static_cast<size_t>(dst - buf));
      if (r != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (errno == EILSEQ || errno == EINVAL) {
        const size_t pos = static_cast<size_t>(src - in.data());
        const size_t skip = bad(in, pos, out);
        if (skip == 0) return std::unexpected(std::string(kUnsupported));
        src += skip;
        src_left -= skip;
        continue;
      }
      return std::unexpected(std::string("iconv: ") + std::strerror(errno));
    }
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::expected<std::string, std::string> Utf8ToWindows1251(std::string_view utf8) {
  Iconv cv("WINDOWS-1251", "UTF-8");
  if (!cv.ok()) return std::unexpected(std::string("iconv_open: ") + std::strerror(errno));
  return cv.Run(utf8, [](std::string_view, size_t, std::string&) -> size_t { return 0; });
}

std::expected<std::string, std::string> Windows1251ToUtf8(std::string_view cp1251) {
  Iconv cv("UTF-8", "WINDOWS-1251");
  if (!cv.ok()) return std::unexpected(std::string("iconv_open: ") + std::strerror(errno));
  return cv.Run(cp1251, [](std::string_view, size_t, std::string& out) -> size_t {
    utf8::Append(out, utf8::kRuneError);  // the one undefined byte, 0x98
    return 1;
  });
}

}  // namespace common::charset

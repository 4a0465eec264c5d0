#pragma once
// Shared by the harnesses: a broken promise prints why and aborts, which libFuzzer reports as a
// crash and saves the input; fields of one input are split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: does not hold: %s\n", __FILE__, __LINE__, #cond);       \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace fuzz {

// Log lines of the code under test go nowhere: at thousands of inputs a second they would only
// slow the run down.
inline void QuietLog() { common::log::InitFile("/dev/null"); }

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first `n` NUL-separated fields of the input; missing ones are empty, the last one takes
// the rest (NULs included).
inline std::vector<std::string> Fields(std::string_view in, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    const size_t nul = in.find('\0');
    out.emplace_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
  }
  out.emplace_back(in);
  return out;
}

}  // namespace fuzz

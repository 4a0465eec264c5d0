#pragma once
// The process log of a test binary, in one file per test process (named after the binary), for
// tests that look for a line. Every test of the binary logs there from the first use on.
#include <errno.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "common/log.h"

namespace testsupport {

inline const std::string& LogPath() {
  static const std::string path = [] {
    std::string p = "/tmp/" + std::string(program_invocation_short_name) + "_" + std::to_string(::getpid()) + ".log";
    if (!common::log::InitFile(p)) throw std::runtime_error("cannot open " + p);
    return p;
  }();
  return path;
}

inline std::string ReadLog() {
  common::log::Flush();
  std::ifstream in(LogPath(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testsupport

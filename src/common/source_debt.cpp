/*
 * Picks one of the 256 slots of SourceDebt's spent bitset for a finer source key, falling back to
 * a string hash when the text is no address.
 */
#include "common/source_debt.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <functional>

namespace common {

size_t ChildIndex(const std::string& finer) {
  const auto slash = finer.rfind('/');
  const std::string addr = finer.substr(0, slash);
  in6_addr v6{};
  in_addr v4{};
  if (slash != std::string::npos && inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
    const int bits = std::atoi(finer.c_str() + slash + 1);
    // A /56 uses s6_addr[6], its last prefix byte.
    if (bits >= 8 && bits <= 128) return v6.s6_addr[bits / 8 - 1];
  } else if (slash == std::string::npos && inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    return reinterpret_cast<const unsigned char*>(&v4)[3];
  }
  return std::hash<std::string>{}(finer) % 256;
}

}  // namespace common

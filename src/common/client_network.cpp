/*
 * Turns a client address text into keys for coarser and coarser networks. SourceLevels parses the
 * text as IPv6 first, then as IPv4, and builds each key by zeroing the host bytes and printing the
 * result with inet_ntop. SubscriberNetwork and SiteNetwork take the first and the last key; every
 * path returns at least two, so both always exist.
 */
#include "common/client_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>

namespace common {

namespace {

std::string V4Text(const unsigned char* bytes) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, bytes, text, sizeof text);
  return text;
}

// `v6` with all but its first `bits` bits cleared, as "prefix/bits".
std::string V6Prefix(in6_addr v6, int bits) {
  // Only whole bytes are cleared, so bits must be a multiple of 8; the callers here pass 64, 56
  // and 48.
  std::fill(std::begin(v6.s6_addr) + bits / 8, std::end(v6.s6_addr), 0);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/" + std::to_string(bits);
}

std::vector<Source> V4Levels(const unsigned char* bytes) {
  unsigned char site[4] = {bytes[0], bytes[1], bytes[2], 0};
  return {{SourceLevel::Address, V4Text(bytes)}, {SourceLevel::Site, V4Text(site) + "/24"}};
}

}  // namespace

std::vector<Source> SourceLevels(std::string_view address) {
  // Keeping one byte more than the longest address text lets an overlong input still fail to
  // parse, rather than being cut into a valid address.
  const std::string text(address.substr(0, INET6_ADDRSTRLEN + 1));
  in6_addr v6{};
  in_addr v4{};
  if (text.find('\0') != std::string::npos) {
    // Not an address, though the parser would read its head as one.
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return V4Levels(&v6.s6_addr[12]);
    return {{SourceLevel::Address, V6Prefix(v6, 64)},
            {SourceLevel::Home, V6Prefix(v6, 56)},
            {SourceLevel::Site, V6Prefix(v6, 48)}};
  } else if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return V4Levels(reinterpret_cast<const unsigned char*>(&v4));
  }
  return {{SourceLevel::Address, std::string(address.substr(0, kMaxAddressLength))},
          {SourceLevel::Site, "(no address)"}};
}

std::string SubscriberNetwork(std::string_view address) { return SourceLevels(address).front().key; }

std::string SiteNetwork(std::string_view address) { return SourceLevels(address).back().key; }

}  // namespace common

/*
 * Reduces a client address to the network its bounds key on: IPv4-mapped IPv6 becomes plain IPv4,
 * other IPv6 its /64, and anything else is kept but cut to kMaxAddressLength.
 */
#include "api/http/client_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>

namespace http {

std::string SubscriberNetwork(std::string address) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
      return text;
    }
    // Zeroes the last 8 bytes, so 2001:db8::5 gives 2001:db8::/64.
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
  }
  if (address.size() > kMaxAddressLength) address.resize(kMaxAddressLength);
  return address;
}

}  // namespace http

#pragma once
// The network one subscriber holds, as the portal counts a client's registrations and failed
// logins.
#include <cstddef>
#include <string>

namespace http {

// The most bytes of a client address text that are kept as its key.
inline constexpr size_t kMaxAddressLength = 64;

// The key of a client address (as HotspotClientIP gives it): an IPv4 address as itself; an
// IPv6 address by its /64, the network of one subscriber, who picks any address within it; an
// IPv4-mapped one as its IPv4 address. Anything else as written, cut to kMaxAddressLength bytes.
std::string SubscriberNetwork(std::string address);

}  // namespace http

#pragma once
// What one party cheaply holds, as the portal counts a client's registrations, registration
// SMS, places on the SMS gateway and failed logins, and as its listeners choose whose idle
// connections make room. Every per-network bound takes its keys from here, so that the bounds
// cannot drift apart.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The most bytes of a client address text that are kept as its key.
inline constexpr size_t kMaxAddressLength = 64;

// The levels of a source, finest first. An IPv4 address is an Address within its /24 (Site);
// an IPv6 /64 (one subscriber's network, any address of which it picks) is an Address within
// its /56 (Home, a usual home delegation) within its /48 (Site, a tunnel broker's free one).
enum class SourceLevel { Address = 0, Home = 1, Site = 2 };
inline constexpr size_t kSourceLevels = 3;

struct Source {
  SourceLevel level;
  std::string key;  // names the level too: "10.1.2.3", "10.1.2.0/24", "2001:db8::/56"
};

// The keys of every level of a client address (as HotspotClientIP gives it), finest first: an
// IPv4 address and its /24; an IPv6 address's /64, /56 and /48; an IPv4-mapped address as its
// IPv4 one. Text that is no address is itself (cut to kMaxAddressLength bytes) within one site
// that all such text shares.
std::vector<Source> SourceLevels(std::string_view address);

// The finest level's key (an IPv4 address, an IPv6 /64).
std::string SubscriberNetwork(std::string_view address);
// The coarsest level's key (an IPv4 /24, an IPv6 /48).
std::string SiteNetwork(std::string_view address);

}  // namespace common

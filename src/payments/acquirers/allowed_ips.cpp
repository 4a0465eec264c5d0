/*
 * Decides whether the sender of a notification is on a payment system's allow-list. PeerAllowed
 * reads the list from the settings and refuses an empty one. It then strips the port from the
 * request's remote address with Host and passes both to AddressAllowed, which walks the
 * comma-separated entries in order. Matches splits each entry into a network and an optional
 * prefix and compares it bit by bit with the peer. ParseAddress holds both as 16 bytes with IPv4
 * mapped into ::ffff:0:0/96, so a v4 peer and its v4-mapped v6 form compare alike.
 */
#include "payments/acquirers/allowed_ips.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "common/log.h"
#include "core/settings.h"

namespace paymentsystems {

namespace {

// An address as 16 bytes (IPv4 mapped into IPv6) and the prefix length that a v4 range adds to.
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Address> ParseAddress(std::string_view text) {
  std::string s(text);
  Address a;
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.v4 = true;
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(&a.bytes[12], &v4, 4);
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // A v4-mapped v6 address is flagged v4, so a v4 range can match it. As an entry, it is limited
    // to a prefix of at most 32.
    a.v4 = std::memcmp(a.bytes.data(), kMapped, 12) == 0;
    return a;
  }
  return std::nullopt;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One entry: an address, or address/prefix. A malformed entry admits nothing.
bool Matches(std::string_view entry, const Address& peer) {
  std::string_view host = entry;
  std::optional<int> prefix;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    host = entry.substr(0, slash);
    std::string_view digits = entry.substr(slash + 1);
    // At most three digits are allowed, and the value is checked against the family later. "/33"
    // on a v4 network and "/129" on v6 both admit nothing.
    if (digits.empty() || digits.size() > 3) return false;
    int p = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      p = p * 10 + (c - '0');
    }
    prefix = p;
  }
  auto net = ParseAddress(host);
  if (!net) return false;
  int bits = net->v4 ? 32 : 128;
  if (prefix) {
    if (*prefix > bits) return false;
    bits = *prefix;
  }
  if (net->v4) {
    if (!peer.v4) return false;
    bits += 96;
  }
  // Compares only the first `bits` bits, most significant first. Prefix 0 on v4 therefore admits
  // every v4 peer, and "::/0" admits every peer.
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((net->bytes[i / 8] & mask) != (peer.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// The host part of "host:port", "[v6]:port" or a bare address.
std::string_view Host(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto end = remote.find(']');
    return end == std::string_view::npos ? remote : remote.substr(1, end - 1);
  }
  if (remote.find(':') != remote.rfind(':')) return remote;  // bare IPv6
  return remote.substr(0, remote.find(':'));
}

}  // namespace

bool AddressAllowed(std::string_view list, std::string_view peer) {
  // If the peer does not parse, only a "*" entry can admit it. Empty entries such as the one
  // between ",," do not parse and are skipped.
  auto address = ParseAddress(peer);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    if (address && Matches(entry, *address)) return true;
  }
  return false;
}

bool PeerAllowed(const core::PaymentSystem& ps, const web::Request& r) {
  std::string list = core::Find(ps, kAllowedIPsLabel);
  // A list of only spaces and tabs counts as empty, so no sender is admitted.
  if (Trim(list).empty()) {
    common::log::Error("Notification refused: the payment system's '", kAllowedIPsLabel,
                       "' is empty, so no sender is admitted");
    return false;
  }
  std::string_view peer = Host(r.RemoteAddr());
  if (AddressAllowed(list, peer)) return true;
  common::log::Error("Notification refused: address ", peer, " is not in '", kAllowedIPsLabel, "'");
  return false;
}

}  // namespace paymentsystems

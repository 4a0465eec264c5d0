#pragma once
// The address allow-list of acquirers whose notifications carry no signature: the payment
// system's "Allowed IPs" label holds comma-separated addresses or CIDR ranges matched against
// the connection's peer address; "*" admits any address (for deployments that filter
// upstream); an empty label admits none.
#include <string_view>

#include "core/payment_system.h"
#include "web/http.h"

namespace paymentsystems {

inline constexpr std::string_view kAllowedIPsLabel = "Allowed IPs";

// True when `list` admits the address `peer` (a bare address, no port).
bool AddressAllowed(std::string_view list, std::string_view peer);

// True when the settings admit the request's peer; logs why not otherwise.
bool PeerAllowed(const core::PaymentSystem& ps, const web::Request& r);

}  // namespace paymentsystems

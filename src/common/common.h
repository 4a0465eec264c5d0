#pragma once
// Small helpers shared by the customer API, the payment partners and the data layer.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"

namespace common {

// The alphabet of RandStringRunes: a to z, then A to Z.
inline constexpr std::string_view letterRunes =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Lower-case hex MD5 of the bytes of `text` (32 digits).
std::string GetMD5Hash(std::string_view text);

// `n` letters drawn uniformly from letterRunes with a process-wide, non-cryptographic
// generator seeded unpredictably at start; thread-safe. n <= 0 gives "". Never use it for
// secrets (decision D8): use crypto::RandomBytes / UuidV4.
std::string RandStringRunes(int n);

// The environment keys web_customer_portal_api_url / web_customer_portal_url, read at each
// call, with at most one trailing "/" removed; "" and an error log line when empty or unset.
std::string GetWebCustomerPortalAPIURL();
std::string GetWebCustomerPortalURL();

// `data` as JSON indented with one tab per level, ending with "\n". `data` is a
// boost::json::value / object / array, or any type with a
// `void WriteJson(common::json::Writer&, const T&)` found by ordinary lookup or ADL.
// On an encoding failure (NaN, an infinity) the error text, and no text.
template <class T>
std::expected<std::string, std::string> PrettyJson(const T& data) {
  json::Writer w(/*pretty=*/true);
  if constexpr (std::is_same_v<T, boost::json::value> || std::is_same_v<T, boost::json::object> ||
                std::is_same_v<T, boost::json::array>) {
    w.JsonValue(data);
  } else {
    WriteJson(w, data);
  }
  if (!w.ok()) return std::unexpected(w.error());
  return w.Finish();
}

// The environment variable `name`, or "" when unset.
std::string Getenv(const char* name);

}  // namespace common

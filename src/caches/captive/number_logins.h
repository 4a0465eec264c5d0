#pragma once
// The logins of hotspot links and customers that are numbers, and the customers' mobile numbers,
// kept in the process by their digits, so that a registration learns whether a number is taken,
// however either is written, and whose mobile it may be, without reading either table: the rows
// added since the last read are read by a range of the primary key (it costs the rows it
// returns), and the whole index is rebuilt from the tables now and then, which also drops the
// logins and mobile numbers deleted or changed since (the tables tell no changed row apart).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/idb.h"

namespace captive {

// Who holds a number.
struct NumberOwner {
  enum class Kind { Free, Link, Customer };
  Kind kind = Kind::Free;
  int64_t customerID = 0;  // for Kind::Customer
};

// Who holds a number as a login, and the customers whose mobile number has its digits (lowest
// id first, at most kMobileHoldersMost): as last read, so each is the caller's to confirm by its
// primary key, since a mobile number changed or removed since then stays until the rebuild.
struct NumberHolders {
  NumberOwner login;
  std::vector<int64_t> mobile;
};
inline constexpr size_t kMobileHoldersMost = 4;

// How often the refresher reads the rows added since its last read, and how often it rebuilds
// the whole index (sooner once kNumberLoginsRecentMost rows were added since the last rebuild).
inline constexpr std::chrono::seconds kNumberLoginsCatchUp{1};
inline constexpr std::chrono::minutes kNumberLoginsRebuild{10};
inline constexpr size_t kNumberLoginsRecentMost = 50'000;
// Rows of each table per read: at most this many at a registration, more at a rebuild.
inline constexpr size_t kNumberLoginsChunk = 500;
inline constexpr size_t kNumberLoginsRebuildChunk = 10'000;
// A registration waits at most this long for a read of added rows already running.
inline constexpr std::chrono::milliseconds kNumberLoginsReadWait{100};

// Loads the index (a failure is logged and left to the refresher) and starts the refresher; the
// refresher of an earlier call is stopped first. Init calls it.
void StartNumberLogins(std::shared_ptr<db::IDB> db);

// Who holds `phone` by its digits (a text that common::IsPhone refuses is nobody's): a customer
// before a link, the lowest customer id of several. The rows added since the last read are
// read first (unless another read holds them past kNumberLoginsReadWait). An error while the
// index was never loaded.
db::Result<NumberOwner> FindNumberOwner(std::string_view phone);
// The same, with the customers whose mobile number it is, from one read of the added rows.
db::Result<NumberHolders> FindNumberHolders(std::string_view phone);
// Without the blanks around it, as a login by phone takes a number, stored or typed.
std::string_view Trimmed(std::string_view s);
// How a stored mobile number must equal the one asked: byte for byte, or with the blanks
// around either dropped.
enum class MobileMatch { Exact, Trimmed };
// The live customer whose mobile number is `phone`, among the `holders` the index named: the
// first whose row, read by its primary key, still has it; with the blanks dropped, one stored
// exactly as typed goes first, then one stored as typed less its blanks, then the lowest id.
// Every route that finds a customer by mobile number does it this way, so none reads `users`
// in proportion to its size.
db::Result<std::optional<domain::User>> FindCustomerViaMobile(db::IDB& db, std::string_view phone,
                                                              const std::vector<int64_t>& holders,
                                                              MobileMatch match = MobileMatch::Exact);

namespace internal {
// The bytes the index holds now.
size_t NumberLoginsBytes();
// A rebuild now, as the refresher makes it; false when the database failed.
bool RebuildNumberLogins();
}  // namespace internal

}  // namespace captive

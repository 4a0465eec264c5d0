#include "caches/captive/number_logins.h"

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/phone.h"

namespace captive {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

// An owner as kept: 0 for a link, a customer's id otherwise.
using Owner = int64_t;
constexpr Owner kLink = 0;

// A customer before a link, the lowest customer id of several.
Owner Merge(Owner a, Owner b) {
  if (a == kLink) return b;
  if (b == kLink) return a;
  return std::min(a, b);
}

// Up to 18 digits, the number as the integer of "1" followed by its digits (which keeps its
// leading zeros), so that a million numbers take 16 bytes each; longer ones go by their text.
constexpr size_t kPackedDigits = 18;
uint64_t Packed(std::string_view digits) {
  uint64_t v = 1;
  for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

using Ids = std::vector<int64_t>;

// Adds `id` to `ids`, kept ascending, unique and at most kMobileHoldersMost long.
void AddHolder(Ids& ids, int64_t id) {
  auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at != ids.end() && *at == id) return;
  ids.insert(at, id);
  if (ids.size() > kMobileHoldersMost) ids.pop_back();
}

struct Index {
  std::vector<std::pair<uint64_t, Owner>> packed;  // by number, one entry each once built
  std::unordered_map<std::string, Owner> longer;
  // Customers by the digits of their mobile number: one entry a customer, sorted by number,
  // then id, once built.
  std::vector<std::pair<uint64_t, int64_t>> mobiles;
  std::unordered_map<std::string, Ids> longerMobiles;

  void Add(std::string digits, Owner owner) {
    if (digits.size() <= kPackedDigits) {
      packed.emplace_back(Packed(digits), owner);
      return;
    }
    auto [it, fresh] = longer.try_emplace(std::move(digits), owner);
    if (!fresh) it->second = Merge(it->second, owner);
  }
  void AddMobile(std::string digits, int64_t customer) {
    if (digits.size() <= kPackedDigits)
      mobiles.emplace_back(Packed(digits), customer);
    else
      AddHolder(longerMobiles[std::move(digits)], customer);
  }
  // Sorted, one entry a number.
  void Seal() {
    std::sort(packed.begin(), packed.end());
    size_t kept = 0;
    for (size_t i = 0; i < packed.size(); ++i) {
      if (kept > 0 && packed[kept - 1].first == packed[i].first)
        packed[kept - 1].second = Merge(packed[kept - 1].second, packed[i].second);
      else
        packed[kept++] = packed[i];
    }
    packed.resize(kept);
    packed.shrink_to_fit();
    std::sort(mobiles.begin(), mobiles.end());
    mobiles.erase(std::unique(mobiles.begin(), mobiles.end()), mobiles.end());
    mobiles.shrink_to_fit();
  }

  std::optional<Owner> Find(const std::string& digits) const {
    if (digits.size() > kPackedDigits) {
      auto it = longer.find(digits);
      return it == longer.end() ? std::nullopt : std::optional<Owner>(it->second);
    }
    const uint64_t key = Packed(digits);
    auto it = std::lower_bound(packed.begin(), packed.end(), key,
                               [](const auto& e, uint64_t k) { return e.first < k; });
    return it != packed.end() && it->first == key ? std::optional<Owner>(it->second) : std::nullopt;
  }
  // The lowest ids first, into `out`.
  void FindMobile(const std::string& digits, Ids& out) const {
    if (digits.size() > kPackedDigits) {
      if (auto it = longerMobiles.find(digits); it != longerMobiles.end())
        for (int64_t id : it->second) AddHolder(out, id);
      return;
    }
    const uint64_t key = Packed(digits);
    auto it = std::lower_bound(mobiles.begin(), mobiles.end(), key,
                               [](const auto& e, uint64_t k) { return e.first < k; });
    for (size_t n = 0; it != mobiles.end() && it->first == key && n < kMobileHoldersMost; ++it, ++n)
      AddHolder(out, it->second);
  }
  size_t Bytes() const {
    size_t bytes = packed.capacity() * sizeof(packed[0]) + mobiles.capacity() * sizeof(mobiles[0]);
    for (const auto& [digits, owner] : longer) bytes += sizeof(owner) + sizeof(digits) + digits.capacity() + 16;
    for (const auto& [digits, ids] : longerMobiles)
      bytes += sizeof(ids) + ids.capacity() * sizeof(int64_t) + sizeof(digits) + digits.capacity() + 16;
    return bytes;
  }
};

// The digits of a live numbered login, with its owner.
std::optional<std::pair<std::string, Owner>> Numbered(const db::LoginRow& row, bool customer) {
  if (!row.Live || !common::IsPhone(row.Login)) return std::nullopt;
  return std::pair{common::PhoneKey(row.Login), customer ? row.ID : kLink};
}

// The digits of a live customer's mobile number, when it is one.
std::optional<std::string> MobileDigits(const db::LoginRow& row) {
  const std::string_view mobile = Trimmed(row.Mobile);
  if (!row.Live || !common::IsPhone(mobile)) return std::nullopt;
  return common::PhoneKey(mobile);
}

// Never destroyed, as the registries: the refresher may still run when the process ends.
struct State {
  std::timed_mutex readMu;  // one read of the tables at a time
  std::mutex mu;            // the fields below
  std::shared_ptr<db::IDB> db;
  std::shared_ptr<const Index> index;  // null until loaded
  std::unordered_map<std::string, Owner> recent;  // rows read since the index was built
  std::unordered_map<std::string, Ids> recentMobiles;
  int64_t linksAfter = 0, customersAfter = 0;
  std::jthread refresher;
};

State& state() {
  static State* s = new State;
  return *s;
}

using Reader = db::Result<std::vector<db::LoginRow>> (db::IDB::*)(int64_t, size_t);

// One read of each table after the cursors, taken into `recent`. True while either had more.
db::Result<bool> CatchUp(size_t chunk) {
  auto& s = state();
  std::shared_ptr<db::IDB> db;
  int64_t links, customers;
  {
    std::lock_guard lock(s.mu);
    db = s.db;
    links = s.linksAfter;
    customers = s.customersAfter;
  }
  if (!db) return false;
  auto linkRows = db->HotspotLinkLoginsAfter(links, chunk);
  if (!linkRows) return std::unexpected(linkRows.error());
  auto customerRows = db->CustomerLoginsAfter(customers, chunk);
  if (!customerRows) return std::unexpected(customerRows.error());
  std::lock_guard lock(s.mu);
  for (const auto* rows : {&*linkRows, &*customerRows}) {
    const bool customer = rows == &*customerRows;
    for (const auto& row : *rows) {
      if (auto n = Numbered(row, customer)) {
        auto [it, fresh] = s.recent.try_emplace(n->first, n->second);
        if (!fresh) it->second = Merge(it->second, n->second);
      }
      if (customer)
        if (auto digits = MobileDigits(row)) AddHolder(s.recentMobiles[std::move(*digits)], row.ID);
    }
    if (!rows->empty()) (customer ? s.customersAfter : s.linksAfter) = rows->back().ID;
  }
  return linkRows->size() == chunk || customerRows->size() == chunk;
}

// Every row of one table, by chunks, each under the read lock; the last id in `after`.
bool ReadAll(db::IDB& db, Reader read, bool customer, Index& out, int64_t& after) {
  auto& s = state();
  for (;;) {
    std::unique_lock lock(s.readMu);
    auto rows = (db.*read)(after, kNumberLoginsRebuildChunk);
    lock.unlock();
    if (!rows) {
      common::log::Error("Numbered logins not loaded: ", rows.error().message);
      return false;
    }
    for (const auto& row : *rows) {
      if (auto n = Numbered(row, customer)) out.Add(std::move(n->first), n->second);
      if (customer)
        if (auto digits = MobileDigits(row)) out.AddMobile(std::move(*digits), row.ID);
    }
    if (!rows->empty()) after = rows->back().ID;
    if (rows->size() < kNumberLoginsRebuildChunk) return true;
  }
}

bool Rebuild() {
  auto& s = state();
  std::shared_ptr<db::IDB> db;
  {
    std::lock_guard lock(s.mu);
    db = s.db;
  }
  if (!db) return false;
  auto built = std::make_shared<Index>();
  int64_t links = 0, customers = 0;
  if (!ReadAll(*db, &db::IDB::HotspotLinkLoginsAfter, false, *built, links) ||
      !ReadAll(*db, &db::IDB::CustomerLoginsAfter, true, *built, customers))
    return false;
  built->Seal();

  // Under the read lock, so that no read of added rows lands between the swap and the cursors;
  // rows read into `recent` past the rebuild's end are read again from its cursors.
  std::lock_guard read(s.readMu);
  std::lock_guard lock(s.mu);
  s.index = std::move(built);
  s.recent.clear();
  s.recentMobiles.clear();
  s.linksAfter = links;
  s.customersAfter = customers;
  return true;
}

void Refresh(std::stop_token stop) {
  auto& s = state();
  auto rebuildAt = Clock::now() + kNumberLoginsRebuild;
  bool failing = false;  // a failure of this episode is logged already
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock sleep(m);
  // Woken at once by a stop request.
  while (!wake.wait_for(sleep, stop, kNumberLoginsCatchUp, [] { return false; })) {
    if (stop.stop_requested()) return;
    bool due;
    {
      std::lock_guard lock(s.mu);
      due = !s.index || s.recent.size() + s.recentMobiles.size() > kNumberLoginsRecentMost;
    }
    if (due || Clock::now() >= rebuildAt) {
      if (Rebuild()) rebuildAt = Clock::now() + kNumberLoginsRebuild;
      continue;
    }
    for (bool more = true; more && !stop.stop_requested();) {
      std::unique_lock read(s.readMu);
      auto caught = CatchUp(kNumberLoginsRebuildChunk);
      if (!caught) {
        if (!std::exchange(failing, true))
          common::log::Error("Numbered logins not refreshed: ", caught.error().message);
        break;
      }
      failing = false;
      more = *caught;
    }
  }
}

}  // namespace

void StartNumberLogins(std::shared_ptr<db::IDB> db) {
  auto& s = state();
  // A process that returns from main (tests) stops the refresher before the objects made
  // before this call are destroyed under it; the portal itself ends with _Exit.
  static const bool stopsAtExit = std::atexit([] { state().refresher = std::jthread(); }) == 0;
  (void)stopsAtExit;
  s.refresher = std::jthread();
  {
    std::lock_guard lock(s.mu);
    s.db = std::move(db);
    s.index.reset();
    s.recent.clear();
    s.recentMobiles.clear();
    s.linksAfter = s.customersAfter = 0;
  }
  Rebuild();
  s.refresher = std::jthread([](std::stop_token stop) { Refresh(stop); });
}

db::Result<NumberOwner> FindNumberOwner(std::string_view phone) {
  auto holders = FindNumberHolders(phone);
  if (!holders) return std::unexpected(holders.error());
  return holders->login;
}

db::Result<NumberHolders> FindNumberHolders(std::string_view phone) {
  if (!common::IsPhone(phone)) return NumberHolders{};
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    if (!s.index) return std::unexpected(db::Failure("numbered logins not loaded yet"));
  }
  // A failed read leaves what is known: the database's failure meets the registration's own
  // lookups, and the refresher logs it.
  if (std::unique_lock read(s.readMu, kNumberLoginsReadWait); read.owns_lock()) (void)CatchUp(kNumberLoginsChunk);

  const std::string digits = common::PhoneKey(phone);
  std::optional<Owner> owner;
  NumberHolders holders;
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.recent.find(digits); it != s.recent.end()) owner = it->second;
    if (auto found = s.index->Find(digits)) owner = owner ? Merge(*owner, *found) : *found;
    s.index->FindMobile(digits, holders.mobile);
    if (auto it = s.recentMobiles.find(digits); it != s.recentMobiles.end())
      for (int64_t id : it->second) AddHolder(holders.mobile, id);
  }
  if (owner) holders.login = *owner == kLink ? NumberOwner{NumberOwner::Kind::Link, 0}
                                             : NumberOwner{NumberOwner::Kind::Customer, *owner};
  return holders;
}

db::Result<std::optional<domain::User>> FindCustomerViaMobile(db::IDB& db, std::string_view phone,
                                                              const std::vector<int64_t>& holders,
                                                              MobileMatch match) {
  // How near a stored number is to the one asked: as typed, as typed less its blanks, or only
  // once both lose theirs. Two customers whose numbers differ only by blanks are then told apart
  // by the nearer spelling, and one password is checked whoever else holds the number.
  constexpr int kNone = 3;
  const auto nearness = [&](std::string_view stored) {
    if (stored == phone) return 0;
    if (match == MobileMatch::Exact) return kNone;
    if (stored == Trimmed(phone)) return 1;
    return Trimmed(stored) == Trimmed(phone) ? 2 : kNone;
  };
  std::optional<domain::User> nearest;
  int best = kNone;
  for (int64_t id : holders) {
    auto found = db.FindUserViaID(id);
    if (!found) {
      if (found.error().IsNoRows()) continue;
      return std::unexpected(found.error());
    }
    const int near = nearness(found->MobileTelephone);
    if (near >= best) continue;
    best = near;
    // As a lookup by mobile number read it, which the login's session was made from.
    found->IsJuridical = 0;
    nearest = std::move(*found);
    if (best == 0) break;
  }
  return nearest;
}

namespace internal {

size_t NumberLoginsBytes() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  size_t bytes = s.index ? s.index->Bytes() : 0;
  for (const auto& [digits, owner] : s.recent) bytes += sizeof(owner) + sizeof(digits) + digits.capacity() + 16;
  for (const auto& [digits, ids] : s.recentMobiles)
    bytes += sizeof(ids) + ids.capacity() * sizeof(int64_t) + sizeof(digits) + digits.capacity() + 16;
  return bytes;
}

bool RebuildNumberLogins() { return Rebuild(); }

}  // namespace internal

}  // namespace captive

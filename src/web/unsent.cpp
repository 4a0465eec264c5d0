/*
 * Keeps a locked ledger of answer bytes that readers have not yet taken, by owner group and in
 * total. Hold adds an answer and returns a Claim whose end calls Release. MayAnswer refuses a
 * group once it reaches its bound. When Hold takes the total past its bound, ShedHolder drops the
 * largest holder's answers and collects their shed callbacks, which Hold runs only after releasing
 * the lock.
 */
#include "web/unsent.h"

#include <utility>
#include <vector>

#include "common/log.h"
#include "web/request_parser.h"

namespace web::detail {

namespace {

// Connections named in a shedding line, at most.
constexpr size_t kNamedConnections = 4;

}  // namespace

// "cust/link" gives "cust", a key without '/' is its own group, and "" stays "".
std::string_view OwnerGroup(std::string_view owner) { return owner.substr(0, owner.find('/')); }

bool UnsentAnswers::MayAnswer(const std::string& owner, size_t bound) {
  if (owner.empty()) return true;
  std::lock_guard lock(mu_);
  auto it = groups_.find(std::string(OwnerGroup(owner)));
  // Refused only at or above the bound: with bound 1000, a group holding 999 may answer and one
  // holding 1000 may not. `refusing` stays set until Drop erases the group.
  if (it == groups_.end() || it->second.bytes < bound) return true;
  if (!std::exchange(it->second.refusing, true))
    common::log::Warning("Answers not yet read by one client hold ", it->second.bytes, " bytes, its bound is ", bound,
                         ": its requests are refused until they are read, owner: ", it->first);
  return false;
}

UnsentAnswers::Claim UnsentAnswers::Hold(const std::string& owner, size_t bytes, size_t total_bound, Shed shed,
                                         std::string conn) {
  std::vector<Shed> shedding;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    // Ends the naming episode once the total is below half the bound last passed; before any
    // shedding shed_bound_ is 0, so nothing is cleared.
    if (total_ < shed_bound_ / 2) named_.clear();
    // Ids start at 1 because a Claim with id 0 holds nothing.
    id = next_++;
    std::string group(OwnerGroup(owner));
    if (!group.empty()) {
      Group& g = groups_[group];
      g.bytes += bytes;
      ++g.answers;
      g.latest = id;
    }
    held_.emplace(id, Entry{std::move(group), std::move(conn), bytes, std::move(shed)});
    total_ += bytes;
    // Each pass removes one holder, possibly the new answer itself; its Claim is still returned,
    // and its Release then finds nothing.
    while (total_ > total_bound) {
      // The holder of the most: an owner group, or an answer of nobody's alone (`only`).
      const std::string* most = nullptr;
      size_t most_bytes = 0;
      uint64_t most_latest = 0, only = 0;
      const auto consider = [&](const std::string& name, size_t b, uint64_t latest, uint64_t alone) {
        // More bytes wins and a tie goes to the later answer: against a group of 500 bytes whose
        // latest id is 7, a lone 500-byte answer with id 9 is chosen.
        if (most && (b < most_bytes || (b == most_bytes && latest < most_latest))) return;
        most = &name;
        most_bytes = b;
        most_latest = latest;
        only = alone;
      };
      for (const auto& [name, g] : groups_) consider(name, g.bytes, g.latest, 0);
      for (const auto& [key, e] : held_)
        if (e.group.empty()) consider(e.group, e.bytes, key, key);
      if (!most) break;
      // `most` may point into an entry that ShedHolder erases, so its name is copied first.
      ShedHolder(std::string(*most), only, total_bound, shedding);
    }
  }
  for (auto& s : shedding)
    if (s) s();
  return Claim(this, id);
}

void UnsentAnswers::ShedHolder(const std::string& group, uint64_t only, size_t total_bound, std::vector<Shed>& out) {
  size_t dropped = 0, closed = 0;
  std::string conns;
  // A lone answer is found by its id and handled alone; a group is gathered by scanning every
  // entry in id order.
  for (auto it = only ? held_.find(only) : held_.begin(); it != held_.end();) {
    if (it->second.group != group) {
      ++it;
      continue;
    }
    Entry& e = it->second;
    dropped += e.bytes;
    if (closed < kNamedConnections && !e.conn.empty()) conns += (conns.empty() ? "" : ", ") + e.conn;
    ++closed;
    out.push_back(std::move(e.shed));
    // The successor is taken before Drop erases `it`.
    auto next = std::next(it);
    Drop(it);
    it = only ? held_.end() : next;
  }
  shed_bound_ = total_bound;
  const std::string name = group.empty() ? "none" : group;
  // Each owner is logged at most once per episode.
  if (!named_.insert(name).second) return;
  if (closed > kNamedConnections) conns += ", ...";
  common::log::Warning("Answers not yet read hold more than ", total_bound,
                       " bytes in all: the owner holding the most loses its answers, owner: ", name, ", ", dropped,
                       " bytes, ", closed, " connections closed: ", conns);
}

void UnsentAnswers::Drop(HeldAnswers::iterator it) {
  Entry& e = it->second;
  total_ -= e.bytes;
  if (!e.group.empty()) {
    auto g = groups_.find(e.group);
    g->second.bytes -= e.bytes;
    // The group goes with its last answer, which also ends its refusal episode.
    if (--g->second.answers == 0) groups_.erase(g);
  }
  held_.erase(it);
}

void UnsentAnswers::Release(uint64_t id) {
  size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(id);
    if (it == held_.end()) return;  // shed already
    bytes = it->second.bytes;
    Drop(it);
  }
  // A large answer freed: the server hands the free memory back at its next sweep.
  NoteFreedBody(bytes);
}

size_t UnsentAnswers::Held(const std::string& owner) const {
  std::lock_guard lock(mu_);
  auto it = groups_.find(std::string(OwnerGroup(owner)));
  return it == groups_.end() ? 0 : it->second.bytes;
}

size_t UnsentAnswers::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

UnsentAnswers& Unsent() {
  static UnsentAnswers* ledger = new UnsentAnswers;  // never destroyed: claims may end at exit
  return *ledger;
}

}  // namespace web::detail

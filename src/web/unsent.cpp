#include "web/unsent.h"

#include <utility>
#include <vector>

#include "common/log.h"
#include "web/request_parser.h"

namespace web::detail {

bool UnsentAnswers::MayAnswer(const std::string& owner, size_t bound) {
  if (owner.empty()) return true;
  std::lock_guard lock(mu_);
  auto it = owners_.find(owner);
  if (it == owners_.end() || it->second.bytes < bound) return true;
  if (!std::exchange(it->second.refusing, true))
    common::log::Warning("Answers not yet read by one client hold ", it->second.bytes, " bytes, its bound is ", bound,
                         ": its requests are refused until they are read, owner: ", owner);
  return false;
}

UnsentAnswers::Claim UnsentAnswers::Hold(const std::string& owner, size_t bytes, size_t total_bound, Shed shed) {
  std::vector<Shed> shedding;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    held_.emplace(id, Entry{owner, bytes, std::move(shed)});
    if (!owner.empty()) owners_[owner].bytes += bytes;
    total_ += bytes;
    size_t dropped = 0;
    for (auto it = held_.begin(); total_ > total_bound && it->first != id;) {
      Entry& e = it->second;
      total_ -= e.bytes;
      dropped += e.bytes;
      if (!e.owner.empty()) {
        auto o = owners_.find(e.owner);
        if ((o->second.bytes -= e.bytes) == 0) owners_.erase(o);
      }
      shedding.push_back(std::move(e.shed));
      it = held_.erase(it);
    }
    if (!shedding.empty()) shed_bound_ = total_bound;
    if (!shedding.empty() && !std::exchange(shedding_, true))
      common::log::Warning("Answers not yet read hold more than ", total_bound,
                           " bytes in all: the connections of the oldest are closed; ", shedding.size(),
                           " closed now, ", dropped, " bytes");
  }
  for (auto& s : shedding)
    if (s) s();
  return Claim(this, id);
}

void UnsentAnswers::Release(uint64_t id) {
  size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(id);
    if (it == held_.end()) return;  // shed already
    Entry& e = it->second;
    bytes = e.bytes;
    total_ -= bytes;
    if (!e.owner.empty()) {
      auto o = owners_.find(e.owner);
      if ((o->second.bytes -= bytes) == 0) owners_.erase(o);
    }
    held_.erase(it);
    if (total_ < shed_bound_ / 2) shedding_ = false;
  }
  // A large answer freed: the server hands the free memory back at its next sweep.
  NoteFreedBody(bytes);
}

size_t UnsentAnswers::Held(const std::string& owner) const {
  std::lock_guard lock(mu_);
  auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second.bytes;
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

#pragma once
// What a party owes one level of its source (common/client_network.h) under a per-network bound,
// and the part of a coarser level kept for its finer sources that have not spent in it: every
// per-network bound of the portal keeps that part the same way, so that a party spending a level
// with its own few addresses leaves the level's other sources theirs.
#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace common {

// A coarser level (an IPv4 /24, an IPv6 /56 or /48) keeps the last part of its burst, 1 in
// kKeptShare rounded down, for its sources one level finer (an address of a /24, a /64 of a
// /56, a /56 of a /48) that have not spent in the level's current episode. Once spending
// sources have taken the rest, what the level pays off goes to that part first; the level's
// total stays its allowance.
inline constexpr int64_t kKeptShare = 4;

// The part of a coarser level's `burst` kept for finer sources that have not spent in it.
constexpr int64_t KeptPart(int64_t burst) { return burst / kKeptShare; }

// Which of a coarser level's finer sources `finer` is (a key of SourceLevels): an IPv4 address's
// last byte, a /56's or a /64's last byte of prefix; other text (no address) by its hash.
size_t ChildIndex(const std::string& finer);

// One level's debt: a token bucket kept as the time at which it is paid off, and, for a coarser
// level, which of its finer sources (ChildIndex) spent in the current episode, which ends once the
// debt is paid off.
struct SourceDebt {
  using Clock = std::chrono::steady_clock;
  Clock::time_point full;
  bool warned = false;  // the refusal of this episode is logged already
  std::bitset<256> spent{};

  // Zero when one more may be spent now with `kept` of the burst left untouched; else the wait
  // until it may.
  Clock::duration Wait(Clock::time_point now, int64_t burst, Clock::duration refill, int64_t kept = 0) const {
    return std::max(Clock::duration::zero(), full - now - (burst - 1 - kept) * refill);
  }
  // The wait of a spend by the finer source `child`: it may reach into the kept part unless it
  // has spent in this episode already.
  Clock::duration WaitOf(const std::string& child, Clock::time_point now, int64_t burst, Clock::duration refill) const {
    return Wait(now, burst, refill, Spent(child, now) ? KeptPart(burst) : 0);
  }
  bool Spent(const std::string& child, Clock::time_point now) const { return full > now && spent[ChildIndex(child)]; }
  bool Full(Clock::time_point now) const { return full <= now; }
  // One spent at `now`; a debt wholly paid off starts a new episode.
  void Charge(Clock::time_point now, Clock::duration refill) {
    if (full <= now) *this = SourceDebt{now};
    full += refill;
  }
  // One spent at `now` by the finer source `child`.
  void Charge(const std::string& child, Clock::time_point now, Clock::duration refill) {
    Charge(now, refill);
    spent.set(ChildIndex(child));
  }
};

}  // namespace common

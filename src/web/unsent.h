#pragma once
// The bytes of answers the process holds until their readers take them, per owner and in all;
// for src/web only. An answer is held from when it is built until its last byte went to the
// kernel or its connection closed; the kernel's part after that is held small by the send buffer
// bound of the connections (kSendBuffer).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace web::detail {

// Whom an owner key counts under: its part before the first '/' (a customer for its own key and
// for each hotspot login of it, "customer/link"), so that one customer's keys share one bound.
std::string_view OwnerGroup(std::string_view owner);

class UnsentAnswers {
 public:
  // Closes the connection of a held answer. Called without the ledger's lock; it must not wait.
  using Shed = std::function<void()>;

  // One held answer; gives its bytes back when it ends.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& o) noexcept : ledger_(o.ledger_), id_(std::exchange(o.id_, 0)) {}
    Claim& operator=(Claim&& o) noexcept {
      if (this != &o) {
        End();
        ledger_ = o.ledger_;
        id_ = std::exchange(o.id_, 0);
      }
      return *this;
    }
    ~Claim() { End(); }

   private:
    friend class UnsentAnswers;
    Claim(UnsentAnswers* ledger, uint64_t id) : ledger_(ledger), id_(id) {}
    void End() {
      if (id_ != 0) ledger_->Release(std::exchange(id_, 0));
    }
    UnsentAnswers* ledger_ = nullptr;
    uint64_t id_ = 0;
  };

  // Whether the owner's group (see OwnerGroup) holds less than `bound` now; the owner ""
  // (nobody's) always may. The first refusal of an episode is logged; the episode ends when the
  // group holds nothing.
  bool MayAnswer(const std::string& owner, size_t bound);
  // Holds `bytes` of `owner` until the claim ends; `conn` names the connection in the log. When
  // that takes the process past `total_bound`, the holder of the most makes room: every answer
  // of the owner group holding the most (an answer of nobody's counts as a holder alone, the new
  // one included) is dropped from the count at once and its connection closed by its `shed`,
  // until the process is back within the bound. Readers who hold little keep their answers.
  Claim Hold(const std::string& owner, size_t bytes, size_t total_bound, Shed shed, std::string conn = {});

  // What the owner's group holds.
  size_t Held(const std::string& owner) const;
  size_t Total() const;

 private:
  struct Entry {
    std::string group;  // "" for nobody's
    std::string conn;
    size_t bytes = 0;
    Shed shed;
  };
  struct Group {
    size_t bytes = 0;
    size_t answers = 0;
    uint64_t latest = 0;    // its latest answer: of two holding alike, the later is shed
    bool refusing = false;  // the refusal of this episode is logged
  };
  using HeldAnswers = std::map<uint64_t, Entry>;

  void Release(uint64_t id);
  // With `mu_` held: takes the answer out of the count.
  void Drop(HeldAnswers::iterator it);
  // With `mu_` held: drops every answer of `group` (for "": the answer `only` alone), adds their
  // sheds to `out` and logs the owner once an episode.
  void ShedHolder(const std::string& group, uint64_t only, size_t total_bound, std::vector<Shed>& out);

  mutable std::mutex mu_;
  uint64_t next_ = 1;
  HeldAnswers held_;  // by id, so the oldest first
  std::unordered_map<std::string, Group> groups_;
  size_t total_ = 0;
  // Owners shed and logged in this episode, one line each; the episode ends below half the bound
  // it passed.
  std::set<std::string> named_;
  size_t shed_bound_ = 0;
};

// The process's one ledger: every server of the process draws on the one memory.
UnsentAnswers& Unsent();

}  // namespace web::detail

#pragma once
// The bytes of answers the process holds until their readers take them, per owner and in all;
// for src/web only. An answer is held from when it is built until its last byte went to the
// kernel or its connection closed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace web::detail {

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

  // Whether `owner` holds less than `bound` now; the owner "" (nobody's) always may. The first
  // refusal of an episode is logged; the episode ends when the owner holds nothing.
  bool MayAnswer(const std::string& owner, size_t bound);
  // Holds `bytes` of `owner` until the claim ends. When that takes the process past
  // `total_bound`, the oldest answers held make room: each is dropped from the count at once and
  // its connection closed by its `shed`.
  Claim Hold(const std::string& owner, size_t bytes, size_t total_bound, Shed shed);

  size_t Held(const std::string& owner) const;
  size_t Total() const;

 private:
  void Release(uint64_t id);

  struct Entry {
    std::string owner;
    size_t bytes = 0;
    Shed shed;
  };
  struct Owner {
    size_t bytes = 0;
    bool refusing = false;  // the refusal of this episode is logged
  };

  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> held_;  // by id, so the oldest first
  std::unordered_map<std::string, Owner> owners_;
  size_t total_ = 0;
  // The shedding of this episode is logged; the episode ends below half the bound it passed.
  bool shedding_ = false;
  size_t shed_bound_ = 0;
};

// The process's one ledger: every server of the process draws on the one memory.
UnsentAnswers& Unsent();

}  // namespace web::detail

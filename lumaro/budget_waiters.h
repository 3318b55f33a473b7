// The requests that wait in a BudgetLedger for room, in their order of
// arrival, and the choice of who gives way when nothing can move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace lumaro {

using BudgetHolderId = std::uint64_t;
// Runs when a request that had to wait is decided: true once the bytes are
// held, false when the holder must give up.
using BudgetWake = std::function<void(bool granted)>;

// What a holder does when its request does not fit now.
enum class BudgetPatience {
  none,    // nothing: the request is simply refused
  giveUp,  // waits; refused at once if it could never fit; may be told to give up
  forced,  // waits; refused at once if it could never fit; starts anyway when stuck
};

// Two queues: requests that would leave their holder small work, and those
// that would make it large. Each holder has at most one request in them.
// Holder ids grow with age, so the lower id is the older holder.
class BudgetWaiters {
 public:
  struct Waiter {
    BudgetHolderId Holder = 0;
    std::uint64_t Bytes = 0;
    BudgetPatience Patience = BudgetPatience::none;
    BudgetWake Wake;
    std::uint32_t Passed = 0;  // large requests granted while this one waited
  };
  // Who ends a standstill: the holder that gives way, else the conversion
  // that starts anyway.
  struct GiveWay {
    std::optional<BudgetHolderId> Victim;
    std::optional<BudgetHolderId> OldestForced;
  };

  std::deque<Waiter>& large() { return large_; }
  std::deque<Waiter>& small() { return small_; }
  const std::deque<Waiter>& large() const { return large_; }
  const std::deque<Waiter>& small() const { return small_; }
  std::size_t size() const { return large_.size() + small_.size(); }

  // Takes holder's request out of its queue; nullopt when it has none.
  std::optional<Waiter> withdraw(BudgetHolderId holder);
  // Whether some large waiter has been passed maxPasses times or more.
  bool largeAged(std::uint32_t maxPasses) const;
  // A large request was granted beside the first olderWaiters large ones.
  void notePass(std::size_t olderWaiters);
  // The holder that holds the most (heldBy) among those that may give up,
  // among equals the youngest; and the oldest of those that may not.
  GiveWay chooseGiveWay(const std::function<std::uint64_t(BudgetHolderId)>& heldBy) const;
  // Empties both queues, returning every waiter.
  std::vector<Waiter> takeAll();

 private:
  std::deque<Waiter> large_;
  std::deque<Waiter> small_;
};

}  // namespace lumaro

// The requests that wait in a BudgetLedger for room, in their order of
// arrival, and the choice of who gives way when nothing can move.
#include "lumaro/budget_waiters.h"

#include <algorithm>
#include <utility>

namespace lumaro {

std::optional<BudgetWaiters::Waiter> BudgetWaiters::withdraw(BudgetHolderId holder) {
  for (auto* queue : {&large_, &small_}) {
    auto found = std::find_if(queue->begin(), queue->end(),
                              [holder](const Waiter& waiter) { return waiter.Holder == holder; });
    if (found == queue->end()) continue;
    Waiter waiter = std::move(*found);
    queue->erase(found);
    return waiter;
  }
  return std::nullopt;
}

bool BudgetWaiters::largeAged(std::uint32_t maxPasses) const {
  return std::any_of(large_.begin(), large_.end(),
                     [maxPasses](const Waiter& waiter) { return waiter.Passed >= maxPasses; });
}

void BudgetWaiters::notePass(std::size_t olderWaiters) {
  for (std::size_t i = 0; i < olderWaiters && i < large_.size(); ++i) ++large_[i].Passed;
}

BudgetWaiters::GiveWay BudgetWaiters::chooseGiveWay(
    const std::function<std::uint64_t(BudgetHolderId)>& heldBy) const {
  // The holder that holds the most gives way: it frees the most room, and
  // the body that has grown largest without an end in sight is, more often
  // than not, the bomb; among equals the youngest, which has the least to
  // lose. Were it always the youngest, a small legitimate body that came
  // after a bomb would give way to it.
  GiveWay choice;
  std::uint64_t victimHeld = 0;
  for (const auto* queue : {&large_, &small_}) {
    for (const Waiter& waiter : *queue) {
      const std::uint64_t held = heldBy(waiter.Holder);
      if (waiter.Patience == BudgetPatience::forced) {
        if (!choice.OldestForced || waiter.Holder < *choice.OldestForced) {
          choice.OldestForced = waiter.Holder;
        }
      } else if (held > 0 && (!choice.Victim || held > victimHeld ||
                              (held == victimHeld && waiter.Holder > *choice.Victim))) {
        choice.Victim = waiter.Holder;
        victimHeld = held;
      }
    }
  }
  return choice;
}

std::vector<BudgetWaiters::Waiter> BudgetWaiters::takeAll() {
  std::vector<Waiter> all;
  for (auto* queue : {&large_, &small_}) {
    for (Waiter& waiter : *queue) all.push_back(std::move(waiter));
    queue->clear();
  }
  return all;
}

}  // namespace lumaro

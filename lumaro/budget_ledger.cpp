// The bookkeeping of the memory budget: who holds what, who waits, and who
// gives way when nothing can move.
#include "lumaro/budget_ledger.h"

#include <algorithm>
#include <utility>

namespace lumaro {

// The order matters: Total is raised to at least 1, then the shares are cut to it, so the unsigned
// subtraction cannot wrap. capacity_ is the most one holder may ever hold. With Total 100,
// SmallShare 20 and SmallWork 10, largePool_ and capacity_ are both 80; with SmallShare 100,
// largePool_ is 0 and capacity_ is 10.
BudgetLedger::BudgetLedger(BudgetShape shape) : shape_(shape) {
  shape_.Total = std::max<std::uint64_t>(shape_.Total, 1);
  shape_.SmallShare = std::min(shape_.SmallShare, shape_.Total);
  shape_.LooseShare = std::min(shape_.LooseShare, shape_.Total);
  largePool_ = shape_.Total - shape_.SmallShare;
  capacity_ = std::max(largePool_, std::min(shape_.SmallWork, shape_.Total));
}

BudgetLedger::HolderId BudgetLedger::open() {
  HolderId holder = nextHolder_++;
  holders_.emplace(holder, Holder{});
  return holder;
}

// An unknown or closed holder counts as holding nothing.
std::uint64_t BudgetLedger::held(HolderId holder) const {
  auto found = holders_.find(holder);
  return found == holders_.end() ? 0 : found->second.held;
}

// Tells whether the holder may grow now, changing nothing. The class is that of the size after
// growth. queued is true for a request already in a queue, which must not be kept out by the queue
// it stands in; a newcomer is.
bool BudgetLedger::fits(const Holder& state, std::uint64_t bytes, bool queued) const {
  const std::uint64_t after = state.held + bytes;
  if (inUse() + bytes > shape_.Total) return false;
  if (isSmall(after)) return smallFits(isSmall(state.held) ? state.held : 0, after, queued);
  if (!queued && waiters_.largeAged(shape_.MaxPasses)) return false;
  // A holder that turns large brings all its bytes along: going from a small 8 to a large 13, it
  // is measured with 13, since Large counts none of its 8 yet.
  const std::uint64_t largeBefore = isSmall(state.held) ? 0 : state.held;
  return totals_.Large - largeBefore + after <= largePool_;
}

// Small newcomers never overtake small waiters. With large work waiting, SmallShare 20 and Small
// at 15, growing from 3 to 9 gives 21 and is turned down.
bool BudgetLedger::smallFits(std::uint64_t before, std::uint64_t after, bool queued) const {
  if (!queued && !waiters_.small().empty()) return false;
  if (waiters_.large().empty()) return true;
  // Large work waits: small work may hold its own share but no more, or a
  // stream of it could keep the large work out for ever.
  return totals_.Small - before + after <= shape_.SmallShare;
}

// Checks no limit; callers decide first. The totals are moved before held changes, because
// reclassify needs the old size and the new one.
void BudgetLedger::take(Holder& state, std::uint64_t bytes) {
  totals_.reclassify(state.held, state.held + bytes, shape_.SmallWork);
  state.held += bytes;
}

// bytes must not exceed what is held, or the unsigned subtraction wraps: shrink() cuts it down and
// close() passes held itself.
void BudgetLedger::release(Holder& state, std::uint64_t bytes) {
  totals_.reclassify(state.held, state.held - bytes, shape_.SmallWork);
  state.held -= bytes;
}

BudgetLedger::Grant BudgetLedger::grow(HolderId holder, std::uint64_t bytes, Patience patience,
                                       const Wake& wake, Wakes& wakes) {
  auto found = holders_.find(holder);
  // A holder can have only one request waiting at a time.
  if (found == holders_.end() || found->second.waiting) return Grant::refused;
  Holder& state = found->second;
  if (bytes == 0) return Grant::granted;
  // Beyond capacity_ no amount of waiting would help, so the request is not queued.
  if (state.held + bytes > capacity_) return Grant::refused;
  // A request that would wait shuts the credit first, whatever keeps it out.
  if (patience != Patience::none && !fits(state, bytes, false)) recallCredit();
  if (totalFits(bytes) && fits(state, bytes, false)) {
    // A large request granted on the spot overtakes every large waiter, and each one's count of
    // passes must show it.
    if (!isSmall(state.held + bytes)) waiters_.notePass(waiters_.large().size());
    take(state, bytes);
    reopenCreditIfIdle();
    return Grant::granted;
  }
  if (patience == Patience::none) {
    // totalFits() may have shut the credit even for a request that does not wait.
    reopenCreditIfIdle();
    return Grant::refused;
  }
  auto& queue = isSmall(state.held + bytes) ? waiters_.small() : waiters_.large();
  queue.push_back({holder, bytes, patience, wake});
  state.waiting = true;
  // Must be counted before settle(), which compares this sum with the bytes in use. settle() may
  // grant or turn down this very request, so its wake can already be in wakes when waiting is
  // returned.
  heldByWaiters_ += state.held;
  settle(wakes);
  return Grant::waiting;
}

BudgetLedger::Wakes BudgetLedger::shrink(HolderId holder, std::uint64_t bytes) {
  Wakes wakes;
  auto found = holders_.find(holder);
  if (found == holders_.end()) return wakes;
  Holder& state = found->second;
  bytes = std::min(bytes, state.held);
  if (state.waiting) heldByWaiters_ -= bytes;
  release(state, bytes);
  settle(wakes);
  return wakes;
}

BudgetLedger::Wakes BudgetLedger::close(HolderId holder) {
  Wakes wakes;
  auto found = holders_.find(holder);
  if (found == holders_.end()) return wakes;
  // Withdrawn before its bytes are released, since withdraw() takes the held bytes off
  // heldByWaiters_. The wake is called with neither true nor false.
  if (found->second.waiting) {
    // Destroyed outside the lock: a wake may own whatever it was to run.
    wakes.push_back([discarded = std::move(withdraw(holder).Wake)] {});
  }
  Holder& state = found->second;
  release(state, state.held);
  holders_.erase(found);
  settle(wakes);
  return wakes;
}

// Never queues: the bytes are taken now or not at all, and belong to no holder.
bool BudgetLedger::tryTake(std::uint64_t bytes) {
  // Loose bytes are small work, however many there are.
  if (totals_.Loose + bytes > shape_.LooseShare || !smallFits(0, bytes, false)) return false;
  const bool taken = totalFits(bytes);
  if (taken) {
    totals_.add(totals_.Loose, bytes);
  }
  reopenCreditIfIdle();
  return taken;
}

BudgetLedger::Wakes BudgetLedger::giveBack(std::uint64_t bytes) {
  return giveBackUnheld(totals_.Loose, bytes);
}

BudgetLedger::Wakes BudgetLedger::giveBackUnheld(std::uint64_t& part, std::uint64_t bytes) {
  totals_.drop(part, bytes);
  Wakes wakes;
  settle(wakes);
  return wakes;
}

// Lending never recalls credit to make room, and it stays refused from a recall until the credit
// reopens.
bool BudgetLedger::lend(std::uint64_t bytes) {
  if (parked_ == nullptr || credit_ == CreditState::shut || inUse() + bytes > shape_.Total)
    return false;
  totals_.add(totals_.Lent, bytes);
  return true;
}

BudgetLedger::Wakes BudgetLedger::repay(std::uint64_t bytes) {
  return giveBackUnheld(totals_.Lent, bytes);
}

// The bytes were already in use while lent, so they pass to a new holder without a check of the
// limits.
BudgetLedger::HolderId BudgetLedger::adopt(std::uint64_t bytes) {
  const HolderId holder = open();
  take(holders_.at(holder), totals_.drop(totals_.Lent, bytes));
  return holder;
}

// Recalls the credit only when the total is too full, then looks again, as the recall may not free
// enough.
bool BudgetLedger::totalFits(std::uint64_t bytes) {
  if (inUse() + bytes <= shape_.Total) return true;
  recallCredit();
  return inUse() + bytes <= shape_.Total;
}

void BudgetLedger::recallCredit() {
  if (parked_ == nullptr) return;
  totals_.drop(totals_.Lent, parked_->recall());
  credit_ = CreditState::shut;
}

// Credit stays shut while anyone waits. parked_ needs no null check, because recallCredit() shuts
// the credit only when it is set.
void BudgetLedger::reopenCreditIfIdle() {
  if (credit_ == CreditState::open || waiting() != 0) return;
  parked_->reopen();
  credit_ = CreditState::open;
}

// Empties the queues without calling the wakes, which go to the caller. The holders keep the bytes
// they already have.
std::vector<BudgetLedger::Wake> BudgetLedger::dropWaiting() {
  std::vector<Wake> dropped;
  for (Waiter& waiter : waiters_.takeAll()) {
    holders_[waiter.Holder].waiting = false;
    dropped.push_back(std::move(waiter.Wake));
  }
  heldByWaiters_ = 0;
  return dropped;
}

// Keeps queue, waiting flag and heldByWaiters_ in step. It must run before a grant raises held, or
// too much would be subtracted.
BudgetLedger::Waiter BudgetLedger::withdraw(HolderId holder) {
  std::optional<Waiter> waiter = waiters_.withdraw(holder);
  if (!waiter) return {};
  Holder& state = holders_.at(holder);
  state.waiting = false;
  heldByWaiters_ -= state.held;
  return std::move(*waiter);
}

void BudgetLedger::grant(Waiter waiter, Wakes& wakes) {
  take(holders_.at(waiter.Holder), waiter.Bytes);
  wakes.push_back([wake = std::move(waiter.Wake)] { wake(true); });
}

// Only the front is tried, so a smaller request behind it cannot slip past.
bool BudgetLedger::admitSmall(Wakes& wakes) {
  const Waiter& front = waiters_.small().front();
  if (!fits(holders_.at(front.Holder), front.Bytes, true)) return false;
  grant(withdraw(front.Holder), wakes);
  return true;
}

// Grants the first large waiter that fits, counting a pass for the i waiters ahead of it. One that
// has been passed MaxPasses times and still does not fit ends the search, so nobody behind it gets
// the room it needs.
bool BudgetLedger::admitLarge(Wakes& wakes) {
  auto& large = waiters_.large();
  for (std::size_t i = 0; i < large.size(); ++i) {
    const Waiter& waiter = large[i];
    if (fits(holders_.at(waiter.Holder), waiter.Bytes, true)) {
      waiters_.notePass(i);
      grant(withdraw(waiter.Holder), wakes);
      return true;
    }
    if (waiter.Passed >= shape_.MaxPasses) return false;
  }
  return false;
}

void BudgetLedger::settle(Wakes& wakes) {
  while (true) {
    // Large work goes first: once its queue is empty, small work is no longer held to SmallShare.
    bool progressed = false;
    while (!waiters_.large().empty() && admitLarge(wakes)) progressed = true;
    while (!waiters_.small().empty() && admitSmall(wakes)) progressed = true;
    if (progressed) continue;
    // Something that runs will give bytes back, and the queues move then.
    // Loose bytes do not count as running: they are request bodies still
    // being read, at their clients' pace, which may never come.
    if (waiting() == 0 || inUse() > heldByWaiters_ + totals_.Loose) break;
    // Reached when only waiters and loose bytes hold memory. With 100 in use, 70 held by waiters
    // and 20 loose, 10 are still running and the loop has stopped above; with 90 in use, nothing
    // would ever move.
    if (!breakStandstill(wakes)) break;
  }
  reopenCreditIfIdle();
}

// Returns false when there is nobody to choose, and settle() then leaves the queues as they are.
bool BudgetLedger::breakStandstill(Wakes& wakes) {
  const BudgetWaiters::GiveWay choice =
      waiters_.chooseGiveWay([this](HolderId holder) { return holders_.at(holder).held; });
  if (choice.Victim) {
    // Its bytes count as running from now on: they come back once it has
    // given up, and only then is the next one chosen.
    Waiter waiter = withdraw(*choice.Victim);
    wakes.push_back([wake = std::move(waiter.Wake)] { wake(false); });
    return true;
  }
  if (!choice.OldestForced) return false;
  // Granted without asking fits(), so the totals may go past their limits to get work moving
  // again.
  grant(withdraw(*choice.OldestForced), wakes);
  return true;
}

}  // namespace lumaro

// The one memory budget of the process: every large thing a request holds is
// charged to it as it grows, and work that finds no room waits.
#include "lumaro/memory_budget.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "lumaro/limits.h"

namespace lumaro {

BudgetShape shapeFor(std::uint64_t total) {
  return {total, total / limits::smallShareDivisor, limits::smallWorkBytes,
          total / limits::bodyShareDivisor, limits::maxPassesOfWaitingWork};
}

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

std::uint64_t BudgetLedger::held(HolderId holder) const {
  auto found = holders_.find(holder);
  return found == holders_.end() ? 0 : found->second.held;
}

bool BudgetLedger::fits(const Holder& state, std::uint64_t bytes, bool queued) const {
  const std::uint64_t after = state.held + bytes;
  if (inUse() + bytes > shape_.Total) return false;
  if (isSmall(after)) return smallFits(isSmall(state.held) ? state.held : 0, after, queued);
  if (!queued && largeWaiterAged()) return false;
  const std::uint64_t largeBefore = isSmall(state.held) ? 0 : state.held;
  return largeInUse_ - largeBefore + after <= largePool_;
}

bool BudgetLedger::smallFits(std::uint64_t before, std::uint64_t after, bool queued) const {
  if (!queued && !smallQueue_.empty()) return false;
  if (largeQueue_.empty()) return true;
  // Large work waits: small work may hold its own share but no more, or a
  // stream of it could keep the large work out for ever.
  return smallInUse_ - before + after <= shape_.SmallShare;
}

void BudgetLedger::take(Holder& state, std::uint64_t bytes) {
  reclassify(state.held, state.held + bytes);
  state.held += bytes;
}

void BudgetLedger::release(Holder& state, std::uint64_t bytes) {
  reclassify(state.held, state.held - bytes);
  state.held -= bytes;
}

void BudgetLedger::reclassify(std::uint64_t before, std::uint64_t after) {
  (isSmall(before) ? smallInUse_ : largeInUse_) -= before;
  (isSmall(after) ? smallInUse_ : largeInUse_) += after;
}

std::deque<BudgetLedger::Waiter>& BudgetLedger::queueFor(const Holder& state, std::uint64_t bytes) {
  return isSmall(state.held + bytes) ? smallQueue_ : largeQueue_;
}

BudgetLedger::Grant BudgetLedger::grow(HolderId holder, std::uint64_t bytes, Patience patience,
                                       Wake wake, Wakes& wakes) {
  auto found = holders_.find(holder);
  if (found == holders_.end() || found->second.waiting) return Grant::refused;
  Holder& state = found->second;
  if (bytes == 0) return Grant::granted;
  if (state.held + bytes > capacity_) return Grant::refused;
  if (fits(state, bytes, false)) {
    if (!isSmall(state.held + bytes)) notePass(largeQueue_.size());
    take(state, bytes);
    return Grant::granted;
  }
  if (patience == Patience::none) return Grant::refused;
  queueFor(state, bytes).push_back({holder, bytes, patience, std::move(wake)});
  state.waiting = true;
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
  if (found->second.waiting) {
    // Destroyed outside the lock: a wake may own whatever it was to run.
    wakes.push_back([discarded = std::move(withdraw(holder).wake)] {});
  }
  Holder& state = found->second;
  release(state, state.held);
  holders_.erase(found);
  settle(wakes);
  return wakes;
}

bool BudgetLedger::tryTake(std::uint64_t bytes) {
  // Loose bytes are small work, however many there are.
  if (inUse() + bytes > shape_.Total || loose_ + bytes > shape_.LooseShare ||
      !smallFits(0, bytes, false)) {
    return false;
  }
  loose_ += bytes;
  smallInUse_ += bytes;
  return true;
}

BudgetLedger::Wakes BudgetLedger::giveBack(std::uint64_t bytes) {
  bytes = std::min(bytes, loose_);
  loose_ -= bytes;
  smallInUse_ -= bytes;
  Wakes wakes;
  settle(wakes);
  return wakes;
}

std::vector<BudgetLedger::Wake> BudgetLedger::dropWaiting() {
  std::vector<Wake> dropped;
  for (auto* queue : {&largeQueue_, &smallQueue_}) {
    for (Waiter& waiter : *queue) {
      holders_[waiter.holder].waiting = false;
      dropped.push_back(std::move(waiter.wake));
    }
    queue->clear();
  }
  heldByWaiters_ = 0;
  return dropped;
}

BudgetLedger::Waiter BudgetLedger::withdraw(HolderId holder) {
  for (auto* queue : {&largeQueue_, &smallQueue_}) {
    auto found = std::find_if(queue->begin(), queue->end(),
                              [holder](const Waiter& waiter) { return waiter.holder == holder; });
    if (found == queue->end()) continue;
    Waiter waiter = std::move(*found);
    queue->erase(found);
    Holder& state = holders_.at(holder);
    state.waiting = false;
    heldByWaiters_ -= state.held;
    return waiter;
  }
  return {};
}

bool BudgetLedger::admitFront(std::deque<Waiter>& queue, Wakes& wakes) {
  const Waiter& front = queue.front();
  Holder& state = holders_.at(front.holder);
  if (!fits(state, front.bytes, true)) return false;
  Waiter waiter = withdraw(front.holder);
  take(state, waiter.bytes);
  wakes.push_back([wake = std::move(waiter.wake)] { wake(true); });
  return true;
}

bool BudgetLedger::largeWaiterAged() const {
  return std::any_of(largeQueue_.begin(), largeQueue_.end(),
                     [this](const Waiter& waiter) { return waiter.passed >= shape_.MaxPasses; });
}

void BudgetLedger::notePass(std::size_t olderWaiters) {
  for (std::size_t i = 0; i < olderWaiters && i < largeQueue_.size(); ++i) ++largeQueue_[i].passed;
}

bool BudgetLedger::admitLarge(Wakes& wakes) {
  for (std::size_t i = 0; i < largeQueue_.size(); ++i) {
    const Waiter& waiter = largeQueue_[i];
    Holder& state = holders_.at(waiter.holder);
    if (fits(state, waiter.bytes, true)) {
      notePass(i);
      Waiter granted = withdraw(waiter.holder);
      take(state, granted.bytes);
      wakes.push_back([wake = std::move(granted.wake)] { wake(true); });
      return true;
    }
    if (waiter.passed >= shape_.MaxPasses) return false;
  }
  return false;
}

void BudgetLedger::settle(Wakes& wakes) {
  while (true) {
    bool progressed = false;
    while (!largeQueue_.empty() && admitLarge(wakes)) progressed = true;
    while (!smallQueue_.empty() && admitFront(smallQueue_, wakes)) progressed = true;
    if (progressed) continue;
    // Something that runs will give bytes back, and the queues move then.
    // Loose bytes do not count as running: they are request bodies still
    // being read, at their clients' pace, which may never come.
    if (waiting() == 0 || inUse() > heldByWaiters_ + loose_) return;
    if (!breakStandstill(wakes)) return;
  }
}

bool BudgetLedger::breakStandstill(Wakes& wakes) {
  // The holder that holds the most gives way: it frees the most room, and
  // the body that has grown largest without an end in sight is, more often
  // than not, the bomb; among equals the youngest, which has the least to
  // lose. Were it always the youngest, a small legitimate body that came
  // after a bomb would give way to it.
  std::optional<HolderId> victim;
  std::uint64_t victimHeld = 0;
  std::optional<HolderId> oldestForced;
  for (auto* queue : {&largeQueue_, &smallQueue_}) {
    for (const Waiter& waiter : *queue) {
      const std::uint64_t held = holders_.at(waiter.holder).held;
      if (waiter.patience == Patience::forced) {
        if (!oldestForced || waiter.holder < *oldestForced) oldestForced = waiter.holder;
      } else if (held > 0 && (!victim || held > victimHeld ||
                              (held == victimHeld && waiter.holder > *victim))) {
        victim = waiter.holder;
        victimHeld = held;
      }
    }
  }
  if (victim) {
    // Its bytes count as running from now on: they come back once it has
    // given up, and only then is the next one chosen.
    Waiter waiter = withdraw(*victim);
    wakes.push_back([wake = std::move(waiter.wake)] { wake(false); });
    return true;
  }
  if (!oldestForced) return false;
  Waiter waiter = withdraw(*oldestForced);
  take(holders_.at(*oldestForced), waiter.bytes);
  wakes.push_back([wake = std::move(waiter.wake)] { wake(true); });
  return true;
}

MemoryLease::MemoryLease(MemoryLease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), holder_(std::exchange(other.holder_, 0)) {}

MemoryLease& MemoryLease::operator=(MemoryLease&& other) noexcept {
  if (this != &other) {
    close();
    budget_ = std::exchange(other.budget_, nullptr);
    holder_ = std::exchange(other.holder_, 0);
  }
  return *this;
}

MemoryLease::~MemoryLease() { close(); }

std::uint64_t MemoryLease::bytes() const {
  if (budget_ == nullptr) return 0;
  std::lock_guard lock(budget_->mutex_);
  return budget_->ledger_.held(holder_);
}

bool MemoryLease::tryGrow(std::uint64_t bytes) {
  if (budget_ == nullptr) return bytes == 0;
  BudgetLedger::Wakes wakes;
  std::lock_guard lock(budget_->mutex_);
  return budget_->ledger_.grow(holder_, bytes, BudgetLedger::Patience::none, nullptr, wakes) ==
         BudgetLedger::Grant::granted;
}

BudgetLedger::Grant MemoryLease::grow(std::uint64_t bytes, BudgetLedger::Wake wake) {
  if (budget_ == nullptr)
    return bytes == 0 ? BudgetLedger::Grant::granted : BudgetLedger::Grant::refused;
  BudgetLedger::Wakes wakes;
  BudgetLedger::Grant grant;
  {
    std::lock_guard lock(budget_->mutex_);
    grant = budget_->ledger_.grow(holder_, bytes, BudgetLedger::Patience::giveUp, std::move(wake),
                                  wakes);
  }
  MemoryBudget::runAll(wakes);
  return grant;
}

void MemoryLease::shrinkTo(std::uint64_t bytes) {
  if (budget_ == nullptr) return;
  BudgetLedger::Wakes wakes;
  {
    std::lock_guard lock(budget_->mutex_);
    const std::uint64_t held = budget_->ledger_.held(holder_);
    if (held <= bytes) return;
    wakes = budget_->ledger_.shrink(holder_, held - bytes);
  }
  MemoryBudget::runAll(wakes);
}

void MemoryLease::close() {
  if (budget_ == nullptr) return;
  MemoryBudget* budget = std::exchange(budget_, nullptr);
  BudgetLedger::Wakes wakes;
  {
    std::lock_guard lock(budget->mutex_);
    wakes = budget->ledger_.close(std::exchange(holder_, 0));
  }
  MemoryBudget::runAll(wakes);
}

MemoryBudget::MemoryBudget(std::uint64_t totalBytes) : MemoryBudget(shapeFor(totalBytes)) {}

MemoryBudget::MemoryBudget(BudgetShape shape) : ledger_(shape) {}

MemoryBudget::~MemoryBudget() {
  std::vector<BudgetLedger::Wake> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = ledger_.dropWaiting();
  }
  // What they own (the leases of waiting work) closes through the lock.
  dropped.clear();
}

MemoryLease MemoryBudget::open() {
  std::lock_guard lock(mutex_);
  return MemoryLease(this, ledger_.open());
}

bool MemoryBudget::run(std::uint64_t costBytes, Work work) {
  return run(MemoryLease(), costBytes, std::move(work));
}

bool MemoryBudget::run(MemoryLease held, std::uint64_t costBytes, Work work) {
  struct Pending {
    MemoryLease lease;
    Work work;
  };
  if (held.budget_ != this) held = open();
  auto pending = std::make_shared<Pending>(Pending{std::move(held), std::move(work)});
  BudgetLedger::Wakes wakes;
  BudgetLedger::Grant grant;
  {
    std::lock_guard lock(mutex_);
    // Never told to give up: a conversion that waits always starts.
    grant = ledger_.grow(
        pending->lease.holder_, costBytes, BudgetLedger::Patience::forced,
        [pending](bool) { pending->work(std::move(pending->lease)); }, wakes);
  }
  runAll(wakes);
  if (grant == BudgetLedger::Grant::granted) pending->work(std::move(pending->lease));
  return grant != BudgetLedger::Grant::refused;
}

bool MemoryBudget::tryCharge(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  return ledger_.tryTake(bytes);
}

void MemoryBudget::giveBack(std::uint64_t bytes) {
  BudgetLedger::Wakes wakes;
  {
    std::lock_guard lock(mutex_);
    wakes = ledger_.giveBack(bytes);
  }
  runAll(wakes);
}

std::uint64_t MemoryBudget::inUse() const {
  std::lock_guard lock(mutex_);
  return ledger_.inUse();
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return ledger_.waiting();
}

bool MemoryBudget::largeWorkWaits() const {
  std::lock_guard lock(mutex_);
  return ledger_.largeWaiting();
}

void MemoryBudget::runAll(const BudgetLedger::Wakes& wakes) {
  // Each wake deals with its own failures; one that throws anyway must not
  // keep the others, already granted, from running.
  for (const auto& wake : wakes) {
    try {
      wake();
    } catch (...) {
    }
  }
}

}  // namespace lumaro

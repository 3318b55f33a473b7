// The one memory budget of the process: every large thing a request holds is
// charged to it as it grows, and work that finds no room waits.
#include "lumaro/memory_budget.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumaro {
namespace {

// Runs after the mutex is let go: a wake may run work that grows or closes a lease, which would
// lock the same mutex again.
void runAll(const BudgetLedger::Wakes& wakes) {
  // Each wake deals with its own failures; one that throws anyway must not
  // keep the others, already granted, from running.
  for (const auto& wake : wakes) {
    try {
      wake();
    } catch (...) {
    }
  }
}

}  // namespace

// The wakes run on the calling thread before this returns, so a call that frees bytes may also
// carry out the work those bytes let start.
template <class Change>
auto MemoryBudget::change(Change&& change) {
  BudgetLedger::Wakes wakes;
  using Result = std::invoke_result_t<Change, BudgetLedger&, BudgetLedger::Wakes&>;
  if constexpr (std::is_void_v<Result>) {
    {
      std::lock_guard lock(mutex_);
      ++lockAcquisitions_;
      change(guarded_.Ledger, wakes);
    }
    runAll(wakes);
  } else {
    // The inner lambda ends the lock's scope while keeping the result for the return after the
    // wakes.
    Result result = [&] {
      std::lock_guard lock(mutex_);
      ++lockAcquisitions_;
      return change(guarded_.Ledger, wakes);
    }();
    runAll(wakes);
    return result;
  }
}

template <class Read>
auto MemoryBudget::read(Read&& read) const {
  std::lock_guard lock(mutex_);
  ++lockAcquisitions_;
  return read(guarded_.Ledger);
}

MemoryBudget::MemoryBudget(std::uint64_t totalBytes) : MemoryBudget(shapeFor(totalBytes)) {}

// guarded_ is declared first, so the ledger exists by the time its capacity and total are copied.
// The credit block is capped by SmallWork: a CreditBlock of 256 with a SmallWork of 100 gives 100.
MemoryBudget::MemoryBudget(BudgetShape shape)
    : guarded_{BudgetLedger(shape)},
      credit_(std::min(shape.CreditBlock, shape.SmallWork)),
      capacity_(guarded_.Ledger.capacity()),
      total_(guarded_.Ledger.total()),
      smallWork_(shape.SmallWork) {
  if (credit_.block() > 0) guarded_.Ledger.attachCredit(&credit_);
}

MemoryBudget::~MemoryBudget() {
  // What the waiting work owns (its leases) closes through the lock, so it
  // is destroyed only once the lock is let go.
  std::vector<BudgetLedger::Wake> dropped =
      change([](BudgetLedger& ledger, BudgetLedger::Wakes&) { return ledger.dropWaiting(); });
  dropped.clear();
}

MemoryLease MemoryBudget::open() {
  // On credit a lease is no holder until it leaves it; without, it is one
  // from now, its age counted from its opening.
  if (credit_.block() > 0) return MemoryLease(this, LeaseHeld{});
  const BudgetLedger::HolderId holder =
      change([](BudgetLedger& ledger, BudgetLedger::Wakes&) { return ledger.open(); });
  return MemoryLease(this, LeaseHeld{holder});
}

// The empty lease belongs to no budget, so the other overload opens one here.
bool MemoryBudget::run(std::uint64_t costBytes, Work work) {
  return run(MemoryLease(), costBytes, std::move(work));
}

bool MemoryBudget::run(MemoryLease held, std::uint64_t costBytes, Work work) {
  struct Pending {
    MemoryLease lease;
    Work work;
  };
  if (held.account_ != this) held = open();
  // Shared between this call and the wake, because either may have to start the work, and the
  // lease can be moved into it only once.
  auto pending = std::make_shared<Pending>(Pending{std::move(held), std::move(work)});
  // Never told to give up: a conversion that waits always starts.
  const BudgetLedger::Grant grant = change([&](BudgetLedger& ledger, BudgetLedger::Wakes& wakes) {
    // Even a small lease becomes a holder here. One with 10 bytes of credit and a cost of 30 is
    // adopted with 10, then asks for 30 more.
    return ledger.grow(
        holderOf(ledger, pending->lease.held_), costBytes, BudgetLedger::Patience::forced,
        [pending](bool) { pending->work(std::move(pending->lease)); }, wakes);
  });
  // Called outside change, so work may use the budget itself. When the grant has to wait, the wake
  // makes this call instead.
  if (grant == BudgetLedger::Grant::granted) pending->work(std::move(pending->lease));
  return grant != BudgetLedger::Grant::refused;
}

// Passes on no wakes, since taking bytes makes no room for others.
bool MemoryBudget::tryCharge(std::uint64_t bytes) {
  return change(
      [bytes](BudgetLedger& ledger, BudgetLedger::Wakes&) { return ledger.tryTake(bytes); });
}

void MemoryBudget::giveBack(std::uint64_t bytes) {
  change([bytes](BudgetLedger& ledger, BudgetLedger::Wakes& wakes) {
    wakes = ledger.giveBack(bytes);
  });
}

std::uint64_t MemoryBudget::inUse() const {
  return read([this](const BudgetLedger& ledger) {
    // Credit moves without the lock, so the parked sum may not match the ledger's figure; the
    // comparison keeps the unsigned subtraction from wrapping. 100 charged with 30 parked gives
    // 70.
    const std::uint64_t parked = credit_.parked();
    return ledger.inUse() > parked ? ledger.inUse() - parked : 0;
  });
}

std::uint64_t MemoryBudget::charged() const {
  return read([](const BudgetLedger& ledger) { return ledger.inUse(); });
}

std::size_t MemoryBudget::waiting() const {
  return read([](const BudgetLedger& ledger) { return ledger.waiting(); });
}

bool MemoryBudget::largeWorkWaits() const {
  return read([](const BudgetLedger& ledger) { return ledger.largeWaiting(); });
}

std::uint64_t MemoryBudget::leaseBytes(const LeaseHeld& held) const {
  // Holder 0 marks a lease still on credit, whose bytes are counted in the lease itself and need
  // no lock.
  if (held.Holder == 0) return held.Credit;
  return read([&held](const BudgetLedger& ledger) { return ledger.held(held.Holder); });
}

bool MemoryBudget::onCredit(const LeaseHeld& held, std::uint64_t bytes) const {
  // With a block of 64 and 40 held, 24 more still fits, but 25 sends the lease to the ledger.
  return held.Holder == 0 && held.Credit + bytes <= credit_.block();
}

BudgetLedger::Grant MemoryBudget::growLease(LeaseHeld& held, std::uint64_t bytes,
                                            BudgetLedger::Patience patience,
                                            const BudgetLedger::Wake& wake) {
  if (held.Holder == 0 && bytes == 0) return BudgetLedger::Grant::granted;
  // The limit is checked first because take changes the credit. If take fails, nothing is added to
  // the lease and the ledger decides.
  if (onCredit(held, bytes) && credit_.take(bytes)) {
    held.Credit += bytes;
    return BudgetLedger::Grant::granted;
  }
  return growThroughLedger(held, bytes, patience, wake);
}

BudgetLedger::Grant MemoryBudget::growThroughLedger(LeaseHeld& held, std::uint64_t bytes,
                                                    BudgetLedger::Patience patience,
                                                    const BudgetLedger::Wake& wake) {
  return change([&](BudgetLedger& ledger, BudgetLedger::Wakes& wakes) {
    // A whole block is charged at once: with a block of 64 and 10 bytes asked, 54 go to the credit
    // and 10 to the lease. If the ledger won't lend, the lease becomes a holder below.
    if (onCredit(held, bytes) && ledger.lend(credit_.block())) {
      credit_.refill(credit_.block() - bytes);
      held.Credit += bytes;
      return BudgetLedger::Grant::granted;
    }
    return ledger.grow(holderOf(ledger, held), bytes, patience, wake, wakes);
  });
}

BudgetLedger::HolderId MemoryBudget::holderOf(BudgetLedger& ledger, LeaseHeld& held) {
  // Credit is zeroed as its bytes pass to the holder, so they are not counted twice. Call it only
  // under the lock, as it changes the ledger.
  if (held.Holder == 0) held.Holder = ledger.adopt(std::exchange(held.Credit, 0));
  return held.Holder;
}

void MemoryBudget::giveCredit(std::uint64_t bytes) {
  // The lock is taken only when the slot leaves something over.
  if (const std::uint64_t back = credit_.park(bytes); back > 0) {
    change(
        [back](BudgetLedger& ledger, BudgetLedger::Wakes& wakes) { wakes = ledger.repay(back); });
  }
}

void MemoryBudget::shrinkLease(LeaseHeld& held, std::uint64_t bytes) {
  if (held.Holder == 0) {
    // bytes is the size to keep, not the amount to free: a lease of 50 shrunk to 20 gives back 30,
    // and a larger target changes nothing.
    if (held.Credit > bytes) giveCredit(std::exchange(held.Credit, bytes) - bytes);
    return;
  }
  change([&](BudgetLedger& ledger, BudgetLedger::Wakes& wakes) {
    // Read under the same lock as the shrink, so the difference can't be out of date.
    const std::uint64_t now = ledger.held(held.Holder);
    if (now > bytes) wakes = ledger.shrink(held.Holder, now - bytes);
  });
}

void MemoryBudget::closeLease(LeaseHeld held) {
  if (held.Holder == 0) {
    if (held.Credit > 0) giveCredit(held.Credit);
    return;
  }
  change(
      [&](BudgetLedger& ledger, BudgetLedger::Wakes& wakes) { wakes = ledger.close(held.Holder); });
}

}  // namespace lumaro

// The bookkeeping of the memory budget: who holds what, who waits, and who
// gives way when nothing can move. Free of threads, so that its rules can be
// tested directly; MemoryBudget runs it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "lumaro/budget_shape.h"
#include "lumaro/budget_waiters.h"
#include "lumaro/parked_credit.h"

namespace lumaro {

// Holders (a download, a conversion) hold bytes and ask for more; loose
// bytes (tryTake) belong to nobody in particular.
//
// Invariants, outside the forced start described below:
//   - large holders together hold at most Total - SmallShare, so small work
//     always finds room that large work cannot take;
//   - everything together holds at most Total.
// Order: a large request that fits now is granted, passing the large ones
// that wait (for room it does not take from them: there is none), until one
// of those has been passed MaxPasses times; from then on no large request
// passes it, and the room that comes back is its. Small requests are granted
// in their order of arrival, and pass any large ones that wait. While a
// large one waits, small work together may hold at most SmallShare, so a
// stream of it cannot keep large work out for ever.
// Loose bytes together hold at most LooseShare.
// Stuck: when every byte held belongs to holders that wait, or is loose (a
// request body still being read, whose client may never go on), nothing can
// be counted on to give bytes back. Then the waiting holder that may give up
// (Patience::giveUp) and holds the most bytes (among equals the youngest) is
// told to; when there is none, the
// oldest one that may not (Patience::forced) starts anyway: beyond the
// total by at most the bodies that the other waiting conversions hold, as
// each of them holds its own body and nothing else while it waits.
// Credit: bytes lent in blocks to threads (lend), from which small leases are
// charged without the ledger. Lent bytes are small work, charged from the
// moment they are lent: what threads have parked and what leases hold of it
// count alike toward every total above, so no rule is loosened by credit.
//   - Credit is lent only while nothing waits and it fits in the total.
//   - A request that does not fit for want of room in the total has the
//     parked credit recalled before it is refused or queued, so credit parked
//     on other threads never turns a charge away.
//   - While anything waits the credit stays shut (recalled, none lent, none
//     parked: leases give their credit back here), so large work that waits
//     meets only the small work that really runs, and a standstill is never
//     hidden behind parked bytes. Credit that leases hold is running work.
// It reopens once nothing waits.
class BudgetLedger {
 public:
  using HolderId = BudgetHolderId;
  using Wake = BudgetWake;
  // Decided wakes, to be run after the ledger's lock is let go.
  using Wakes = std::vector<std::function<void()>>;
  using Patience = BudgetPatience;
  enum class Grant { granted, waiting, refused };

  explicit BudgetLedger(BudgetShape shape);

  // A new holder that holds nothing.
  HolderId open();
  // Asks that holder hold bytes more. granted: held now; waiting: wake runs
  // later; refused: nothing changes. A holder has at most one request
  // waiting. wakes receives the wakes this call decided for others.
  Grant grow(HolderId holder, std::uint64_t bytes, Patience patience, const Wake& wake,
             Wakes& wakes);
  // Gives back bytes of what holder holds (never more than it holds).
  Wakes shrink(HolderId holder, std::uint64_t bytes);
  // Gives back all that holder holds and withdraws its waiting request.
  Wakes close(HolderId holder);

  // Loose bytes, small work that never waits: taken at once when they fit
  // now, else false and nothing taken.
  bool tryTake(std::uint64_t bytes);
  Wakes giveBack(std::uint64_t bytes);

  // Where lent credit is parked, to be recalled; without it nothing is lent.
  void attachCredit(ParkedCredit* parked) { parked_ = parked; }
  // Lends bytes of credit; false, and nothing lent, unless the credit is
  // open and they fit in the total.
  bool lend(std::uint64_t bytes);
  // Takes lent bytes back (parked beyond a thread's share, or a lease's once
  // the credit is shut).
  Wakes repay(std::uint64_t bytes);
  // A new holder that holds bytes a lease was charged from credit.
  HolderId adopt(std::uint64_t bytes);
  // Lent and not repaid: parked, or held by leases.
  std::uint64_t lent() const { return totals_.Lent; }

  // Ends every waiting request without running it; the wakes are returned so
  // that whatever they own can be destroyed outside the lock.
  std::vector<Wake> dropWaiting();

  // The most that one holder may ever hold.
  std::uint64_t capacity() const { return capacity_; }
  // All that may be held at once.
  std::uint64_t total() const { return shape_.Total; }
  bool isSmall(std::uint64_t held) const { return held <= shape_.SmallWork; }
  std::uint64_t held(HolderId holder) const;
  std::uint64_t inUse() const { return totals_.inUse(); }
  std::size_t waiting() const { return waiters_.size(); }
  bool largeWaiting() const { return !waiters_.large().empty(); }

 private:
  struct Holder {
    std::uint64_t held = 0;
    bool waiting = false;
  };
  using Waiter = BudgetWaiters::Waiter;

  // Whether state may hold bytes more now; queued: the request is the first
  // of its queue, else it must not pass the requests waiting there.
  bool fits(const Holder& state, std::uint64_t bytes, bool queued) const;
  // The rule for small work that would hold after bytes, before now.
  bool smallFits(std::uint64_t before, std::uint64_t after, bool queued) const;
  void take(Holder& state, std::uint64_t bytes);
  void release(Holder& state, std::uint64_t bytes);
  // Grants whatever fits now and breaks a standstill; appends the wakes.
  void settle(Wakes& wakes);
  bool admitSmall(Wakes& wakes);
  // Grants the first large waiter that fits, unless one ahead of it has been
  // passed its fill.
  bool admitLarge(Wakes& wakes);
  // Grants a waiter that was taken out of its queue.
  void grant(Waiter waiter, Wakes& wakes);
  bool breakStandstill(Wakes& wakes);
  Waiter withdraw(HolderId holder);
  // Whether bytes more fit now in the total, the parked credit recalled
  // first when the total keeps them out.
  bool totalFits(std::uint64_t bytes);
  void recallCredit();
  // Takes bytes off part (totals_.Loose or .Lent), then grants whatever
  // now fits.
  Wakes giveBackUnheld(std::uint64_t& part, std::uint64_t bytes);
  void reopenCreditIfIdle();

  BudgetShape shape_;
  std::uint64_t largePool_;
  std::uint64_t capacity_;
  BudgetTotals totals_;
  std::uint64_t heldByWaiters_ = 0;
  ParkedCredit* parked_ = nullptr;
  CreditState credit_ = CreditState::open;
  HolderId nextHolder_ = 1;
  std::unordered_map<HolderId, Holder> holders_;
  BudgetWaiters waiters_;
};

}  // namespace lumaro

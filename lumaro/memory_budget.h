// The one memory budget of the process: every large thing a request holds is
// charged to it as it grows, and work that finds no room waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "lumaro/budget_ledger.h"
#include "lumaro/budget_shape.h"
#include "lumaro/memory_lease.h"
#include "lumaro/thread_credit.h"

namespace lumaro {

// Shared by all requests and safe to use from any thread. Must outlive every
// lease it gave out.
//
// Small leases take no lock: a lease that holds at most the shape's
// CreditBlock is charged from the credit of the thread that charges it
// (ThreadCredit), refilled from the ledger a block at a time; what it gives
// back is parked in the credit of the thread that gives it back, which may
// be another, and a slot that fills gives the rest back to the ledger. A
// lease that would hold more, must wait, or is run becomes a holder of the
// ledger with the bytes it holds, and stays one. The ledger's rules for
// credit (lumaro/budget_ledger.h) keep parked credit from turning charges
// away or holding up work that waits.
class MemoryBudget final : private LeaseAccount {
 public:
  using Work = std::function<void(MemoryLease)>;

  explicit MemoryBudget(std::uint64_t totalBytes);
  explicit MemoryBudget(BudgetShape shape);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A lease that holds nothing yet.
  MemoryLease open();

  // Runs work with a lease of costBytes once they are free: at once on this
  // thread, or later on the thread whose lease made room; true then. A cost
  // above capacity() could never be held: false at once, and work never
  // runs. Work is charged what it will really hold, never less, or the
  // memory beyond its charge is what the kernel's OOM killer finds. work
  // should hand heavy work elsewhere and keep the lease until that work is
  // done.
  bool run(std::uint64_t costBytes, Work work);
  // The same for work that already holds bytes (the body it will read): the
  // lease grows by costBytes, so bytes already held are not asked for twice.
  // Refused when held and costBytes together exceed capacity(); held is
  // given back then.
  bool run(MemoryLease held, std::uint64_t costBytes, Work work);

  // For memory that grows in small steps as data arrives and is bounded per
  // request (the request body): charges bytes at once when they fit now and
  // within the share loose bytes may hold, else returns false and charges
  // nothing. Give them back before waiting on anything that itself waits for
  // memory (a download).
  bool tryCharge(std::uint64_t bytes);
  // Gives back bytes that tryCharge took, starting whoever now fits.
  void giveBack(std::uint64_t bytes);

  // Whether work that holds bytes in all counts as small.
  bool isSmallWork(std::uint64_t bytes) const { return bytes <= smallWork_; }
  // The most that one download or conversion may ever hold.
  std::uint64_t capacity() const { return capacity_; }
  // All that may be held at once; fixed at construction.
  std::uint64_t total() const { return total_; }
  // Bytes that work holds: credit parked on threads, charged in the ledger
  // but held by nobody, is not counted (exact only while nothing charges).
  std::uint64_t inUse() const;
  // All that the ledger has charged, credit parked on threads included;
  // never above total().
  std::uint64_t charged() const;
  std::size_t waiting() const;
  // Whether large work waits for room.
  bool largeWorkWaits() const;
  // How often the ledger's lock has been taken, for the tests and the
  // benchmark that show which paths take it.
  std::uint64_t lockAcquisitions() const { return lockAcquisitions_.load(); }

 private:
  // Everything mutex_ guards, reached only through change and read.
  struct Guarded {
    BudgetLedger Ledger;
  };

  std::uint64_t leaseBytes(const LeaseHeld& held) const override;
  BudgetLedger::Grant growLease(LeaseHeld& held, std::uint64_t bytes,
                                BudgetLedger::Patience patience,
                                const BudgetLedger::Wake& wake) override;
  void shrinkLease(LeaseHeld& held, std::uint64_t bytes) override;
  void closeLease(LeaseHeld held) override;
  // Whether a lease that holds held may be charged bytes more from credit.
  bool onCredit(const LeaseHeld& held, std::uint64_t bytes) const;
  // Charges bytes more to a lease on the ledger's path: from a fresh block
  // of credit when it may, else as a holder.
  BudgetLedger::Grant growThroughLedger(LeaseHeld& held, std::uint64_t bytes,
                                        BudgetLedger::Patience patience,
                                        const BudgetLedger::Wake& wake);
  // The lease's holder in the ledger, made now, with the bytes it holds of
  // credit, if it has none yet.
  static BudgetLedger::HolderId holderOf(BudgetLedger& ledger, LeaseHeld& held);
  // Parks bytes of credit a lease gives back, the ledger taking what the
  // thread's slot does not.
  void giveCredit(std::uint64_t bytes);

  // Runs change(ledger, wakes) under the lock, then, with the lock let go,
  // the wakes it decided; returns what change returned.
  template <class Change>
  auto change(Change&& change);
  // Returns read(ledger), read under the lock.
  template <class Read>
  auto read(Read&& read) const;

  mutable std::mutex mutex_;
  mutable std::atomic<std::uint64_t> lockAcquisitions_{0};
  Guarded guarded_;
  ThreadCredit credit_;
  // Fixed at construction, so read without the lock.
  const std::uint64_t capacity_;
  const std::uint64_t total_;
  const std::uint64_t smallWork_;
};

}  // namespace lumaro

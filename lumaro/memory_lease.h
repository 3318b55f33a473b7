// Bytes held against the memory budget by one piece of work, given back when
// the lease goes.
#pragma once

#include <cstdint>
#include <memory>

#include "lumaro/budget_ledger.h"

namespace lumaro {

// What one lease holds, as its account keeps it: either bytes charged from
// the credit of the thread that charged them (no holder in the ledger yet),
// or a holder in the ledger, which it keeps from then on.
struct LeaseHeld {
  BudgetLedger::HolderId Holder = 0;  // 0: none yet
  std::uint64_t Credit = 0;           // while Holder is 0
};

// What a lease is held against (MemoryBudget): the lease asks it for every
// change of what it holds, so that a lease needs nothing of the budget's
// own unit.
class LeaseAccount {
 public:
  virtual std::uint64_t leaseBytes(const LeaseHeld& held) const = 0;
  virtual BudgetLedger::Grant growLease(LeaseHeld& held, std::uint64_t bytes,
                                        BudgetLedger::Patience patience,
                                        const BudgetLedger::Wake& wake) = 0;
  // Gives back what held holds beyond bytes.
  virtual void shrinkLease(LeaseHeld& held, std::uint64_t bytes) = 0;
  // Gives back all that held holds, once its lease has let go of it.
  virtual void closeLease(LeaseHeld held) = 0;

 protected:
  ~LeaseAccount() = default;
};

// Bytes held against a MemoryBudget, given back when the lease is destroyed.
// Move-only; a default or moved-from lease holds nothing. Used by one thread
// at a time.
class MemoryLease {
 public:
  MemoryLease() = default;
  MemoryLease(MemoryLease&& other) noexcept;
  MemoryLease& operator=(MemoryLease&& other) noexcept;
  ~MemoryLease();
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;

  std::uint64_t bytes() const;
  // Holds bytes more if they fit now; false, and nothing more held, if not.
  bool tryGrow(std::uint64_t bytes);
  // Holds bytes more, now or once they fit (wake runs then, on the thread
  // that made room, or with false when this lease must give up because all
  // holders are waiting). refused: they could never fit.
  BudgetLedger::Grant grow(std::uint64_t bytes, const BudgetLedger::Wake& wake);
  // Gives back what is held beyond bytes.
  void shrinkTo(std::uint64_t bytes);

 private:
  friend class MemoryBudget;
  MemoryLease(LeaseAccount* account, LeaseHeld held) : account_(account), held_(held) {}
  void close();
  LeaseAccount* account_ = nullptr;
  LeaseHeld held_;
};

// A lease shared by the copies of what it pays for: the body of a download
// as it moves into an answer. Given back when the last copy goes.
using SharedLease = std::shared_ptr<MemoryLease>;

}  // namespace lumaro

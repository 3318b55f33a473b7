// Bytes held against the memory budget by one piece of work, given back when
// the lease goes.
#include "lumaro/memory_lease.h"

#include <utility>

namespace lumaro {

MemoryLease::MemoryLease(MemoryLease&& other) noexcept
    : account_(std::exchange(other.account_, nullptr)), held_(std::exchange(other.held_, {})) {}

MemoryLease& MemoryLease::operator=(MemoryLease&& other) noexcept {
  if (this != &other) {
    close();
    account_ = std::exchange(other.account_, nullptr);
    held_ = std::exchange(other.held_, {});
  }
  return *this;
}

MemoryLease::~MemoryLease() { close(); }

std::uint64_t MemoryLease::bytes() const {
  return account_ == nullptr ? 0 : account_->leaseBytes(held_);
}

bool MemoryLease::tryGrow(std::uint64_t bytes) {
  if (account_ == nullptr) return bytes == 0;
  return account_->growLease(held_, bytes, BudgetLedger::Patience::none, nullptr) ==
         BudgetLedger::Grant::granted;
}

BudgetLedger::Grant MemoryLease::grow(std::uint64_t bytes, const BudgetLedger::Wake& wake) {
  if (account_ == nullptr) {
    return bytes == 0 ? BudgetLedger::Grant::granted : BudgetLedger::Grant::refused;
  }
  return account_->growLease(held_, bytes, BudgetLedger::Patience::giveUp, wake);
}

void MemoryLease::shrinkTo(std::uint64_t bytes) {
  if (account_ != nullptr) account_->shrinkLease(held_, bytes);
}

void MemoryLease::close() {
  // The lease lets go first: what the closing wakes run may reach it.
  if (LeaseAccount* account = std::exchange(account_, nullptr)) {
    account->closeLease(std::exchange(held_, {}));
  }
}

}  // namespace lumaro

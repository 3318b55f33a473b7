// How the memory budget is divided between small and large work.
#pragma once

#include <cstdint>

namespace lumaro {

// How a budget is divided.
struct BudgetShape {
  std::uint64_t Total = 0;                // all that may be held at once
  std::uint64_t SmallShare = 0;           // large work never holds this part
  std::uint64_t SmallWork = 0;            // a holder of at most this many bytes is small work
  std::uint64_t LooseShare = UINT64_MAX;  // loose bytes (tryTake) hold at most this
  // Large work that fits may pass large work that waits; one that has been
  // passed this often is passed no more. 0: strictly in order of arrival.
  std::uint32_t MaxPasses = 0;
  // Small leases are charged from credit that each thread takes this much
  // at a time (never beyond SmallWork). 0: every charge goes to the ledger.
  std::uint64_t CreditBlock = 0;
};

// The shape the service gives a budget of total bytes (the shares in
// lumaro/limits.h).
BudgetShape shapeFor(std::uint64_t total);

}  // namespace lumaro

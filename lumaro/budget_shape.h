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

// What a ledger holds, by kind. Loose bytes and lent credit are small work
// that belongs to no holder; both are part of Small.
struct BudgetTotals {
  std::uint64_t Small = 0;
  std::uint64_t Large = 0;
  std::uint64_t Loose = 0;
  std::uint64_t Lent = 0;

  std::uint64_t inUse() const { return Small + Large; }
  // Moves a holder's bytes between Small and Large as it goes from holding
  // before to holding after; smallWork: the most small work holds.
  void reclassify(std::uint64_t before, std::uint64_t after, std::uint64_t smallWork) {
    (before <= smallWork ? Small : Large) -= before;
    (after <= smallWork ? Small : Large) += after;
  }
  // Adds bytes to part (Loose or Lent), and so to Small.
  void add(std::uint64_t& part, std::uint64_t bytes) {
    part += bytes;
    Small += bytes;
  }
  // Takes bytes, at most all, off part (Loose or Lent) and off Small;
  // returns what it took.
  std::uint64_t drop(std::uint64_t& part, std::uint64_t bytes) {
    bytes = bytes < part ? bytes : part;
    part -= bytes;
    Small -= bytes;
    return bytes;
  }
};

// The shape the service gives a budget of total bytes (the shares in
// lumaro/limits.h).
BudgetShape shapeFor(std::uint64_t total);

}  // namespace lumaro

// Credit of the memory budget parked on the threads that charge small
// leases, so that such a charge and its release take no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lumaro/limits.h"
#include "lumaro/parked_credit.h"

namespace lumaro {

// One slot per thread (a thread's slot is fixed the first time it asks;
// threads beyond limits::creditSlots share slots, which stays correct, only
// slower). Each slot is one atomic word: the bytes parked there and a shut
// bit. States of a slot:
//   open: take and park change its bytes, any thread, without a lock;
//   shut: its bytes are 0, take fails and park hands every byte back to the
//         ledger instead.
// Moves: open -> shut by recall, shut -> open by reopen, both only under the
// ledger's lock, and always for every slot at once, so the ledger's
// CreditState says which state all slots are in. Bytes enter a slot only by
// refill (under the lock, while open) and park, and leave by take, park's
// trim and recall; what every slot holds is lent by the ledger and counted
// there, so the ledger's total is never exceeded by what threads hold.
class ThreadCredit final : public ParkedCredit {
 public:
  // block: the bytes a thread takes from the ledger at a time; 0, none.
  explicit ThreadCredit(std::uint64_t block) : block_(block) {}

  std::uint64_t block() const { return block_; }
  // Takes bytes from this thread's slot; false, and nothing taken, when it
  // holds fewer or is shut.
  bool take(std::uint64_t bytes);
  // Parks bytes given back on this thread. Returns what must go back to the
  // ledger instead: all of it when the slot is shut, or what lies beyond one
  // block once the slot would hold more than limits::creditParkedBlocks.
  std::uint64_t park(std::uint64_t bytes);
  // Adds bytes just lent to this thread's slot; only under the ledger's
  // lock, while the credit is open.
  void refill(std::uint64_t bytes);
  // All bytes parked now, summed slot by slot: exact only while no thread
  // charges or gives back.
  std::uint64_t parked() const;

  std::uint64_t recall() override;
  void reopen() override;

 private:
  static constexpr std::uint64_t shutBit = std::uint64_t{1} << 63;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> Word{0};
  };
  Slot& mine();

  std::array<Slot, limits::creditSlots> slots_;
  const std::uint64_t block_;
};

}  // namespace lumaro

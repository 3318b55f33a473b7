// Credit of the memory budget parked on the threads that charge small
// leases, so that such a charge and its release take no lock.
#include "lumaro/thread_credit.h"

namespace lumaro {
namespace {

// Threads are numbered once, in the order they first charge, across every
// budget; a thread keeps its number, so each budget's slot for it is fixed.
std::size_t threadSlot() {
  static std::atomic<std::size_t> nextThread{0};
  thread_local const std::size_t slot =
      nextThread.fetch_add(1, std::memory_order_relaxed) % limits::creditSlots;
  return slot;
}

}  // namespace

ThreadCredit::Slot& ThreadCredit::mine() { return slots_[threadSlot()]; }

bool ThreadCredit::take(std::uint64_t bytes) {
  std::atomic<std::uint64_t>& word = mine().Word;
  std::uint64_t now = word.load(std::memory_order_relaxed);
  while (true) {
    if ((now & shutBit) != 0 || now < bytes) return false;
    if (word.compare_exchange_weak(now, now - bytes, std::memory_order_acq_rel)) return true;
  }
}

std::uint64_t ThreadCredit::park(std::uint64_t bytes) {
  std::atomic<std::uint64_t>& word = mine().Word;
  std::uint64_t now = word.load(std::memory_order_relaxed);
  while (true) {
    if ((now & shutBit) != 0) return bytes;
    const std::uint64_t after = now + bytes;
    const bool trim = after > limits::creditParkedBlocks * block_;
    // A slot that has filled keeps one block: enough for the next hundred
    // small charges, without taking every byte back the next charge needs.
    if (word.compare_exchange_weak(now, trim ? block_ : after, std::memory_order_acq_rel)) {
      return trim ? after - block_ : 0;
    }
  }
}

void ThreadCredit::refill(std::uint64_t bytes) {
  mine().Word.fetch_add(bytes, std::memory_order_acq_rel);
}

std::uint64_t ThreadCredit::parked() const {
  std::uint64_t sum = 0;
  for (const Slot& slot : slots_) sum += slot.Word.load(std::memory_order_acquire) & ~shutBit;
  return sum;
}

std::uint64_t ThreadCredit::recall() {
  std::uint64_t back = 0;
  for (Slot& slot : slots_)
    back += slot.Word.exchange(shutBit, std::memory_order_acq_rel) & ~shutBit;
  return back;
}

void ThreadCredit::reopen() {
  // Nothing enters a shut slot, so it still holds no bytes.
  for (Slot& slot : slots_) slot.Word.store(0, std::memory_order_release);
}

}  // namespace lumaro

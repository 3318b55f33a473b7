// The memory budget's charge for what a request's body makes its decoder
// hold, while the body is read.
#pragma once

#include <cstdint>

#include "lumaro/memory_budget.h"

namespace lumaro {

// Body bytes up to limits::bodyAllowance are held uncharged, so real bodies,
// which carry one short URL, never take the budget's lock; beyond it every
// byte is charged before the decoder grows by it. Used by one connection,
// on its thread.
class BodyCharge {
 public:
  explicit BodyCharge(MemoryBudget& budget) : budget_(budget) {}
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Charges for held body bytes seen in all; false, and nothing more
  // charged, when the budget has no room for them now.
  bool cover(std::uint64_t held);
  // Given back once the body is decoded, or when the connection ends first.
  void giveBack();
  std::uint64_t charged() const { return charged_; }

 private:
  MemoryBudget& budget_;
  std::uint64_t charged_ = 0;
};

}  // namespace lumaro

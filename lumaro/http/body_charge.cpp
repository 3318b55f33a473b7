// The memory budget's charge for a request's body.
#include "lumaro/http/body_charge.h"

#include "lumaro/limits.h"

namespace lumaro {

bool BodyCharge::cover(std::uint64_t held) {
  const std::uint64_t due = held > limits::bodyAllowance ? held - limits::bodyAllowance : 0;
  if (due <= charged_) return true;
  if (!budget_.tryCharge(due - charged_)) return false;
  charged_ = due;
  return true;
}

void BodyCharge::giveBack() {
  if (charged_ == 0) return;
  budget_.giveBack(charged_);
  charged_ = 0;
}

}  // namespace lumaro

// How the memory budget is divided between small and large work.
#include "lumaro/budget_shape.h"

#include <algorithm>

#include "lumaro/limits.h"

namespace lumaro {

BudgetShape shapeFor(std::uint64_t total) {
  const std::uint64_t smallShare = total / limits::smallShareDivisor;
  const std::uint64_t creditBlock = std::min(
      limits::creditBlockBytes, smallShare / (limits::creditParkedBlocks * limits::creditSlots));
  return {total,
          smallShare,
          limits::smallWorkBytes,
          total / limits::bodyShareDivisor,
          limits::maxPassesOfWaitingWork,
          std::min(creditBlock, limits::smallWorkBytes)};
}

}  // namespace lumaro

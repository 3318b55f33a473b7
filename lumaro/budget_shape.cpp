// How the memory budget is divided between small and large work.
#include "lumaro/budget_shape.h"

#include "lumaro/limits.h"

namespace lumaro {

BudgetShape shapeFor(std::uint64_t total) {
  return {total, total / limits::smallShareDivisor, limits::smallWorkBytes,
          total / limits::bodyShareDivisor, limits::maxPassesOfWaitingWork};
}

}  // namespace lumaro

// Process-wide malloc settings for the service's allocation pattern.
#pragma once

#include <cstdint>

namespace lumaro {

// Fixes glibc's mmap and trim thresholds at the values that its dynamic
// thresholds reach after the first large free (32 MiB and 64 MiB), so that
// a relayed body of a few MiB reuses pages freed by the previous one instead
// of faulting in fresh ones. Call once at start, before any thread runs.
// With a budget (bytes, 0 for none), both shrink with it below those values
// (limits::allocatorThresholdBudgetDivisor), so that a small container does
// not keep freed bodies resident beside its budget.
// False when glibc refused a setting; the service works either way.
bool settleAllocatorThresholds(std::uint64_t budgetBytes = 0);

}  // namespace lumaro

// Process-wide malloc settings for the service's allocation pattern.
#include "lumaro/allocator_tuning.h"

#include <malloc.h>

#include <algorithm>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

// Blocks up to this size come from the arenas. 32 MiB is the most glibc
// allows, and the value its dynamic threshold climbs to once a block that
// large has been freed; larger blocks (big pictures) are mapped and
// unmapped on their own.
constexpr int mmapThresholdBytes = 32 << 20;
// Free memory at an arena's top beyond this is returned to the system.
// Left to itself glibc trims at twice its current mmap threshold, which
// starts at 128 KiB: a relay of 1 MiB bodies then gives pages back and
// faults them in again every few requests (docs/relay.md has the figures).
// Conversions with a large peak still trim explicitly afterwards.
constexpr int trimThresholdBytes = 64 << 20;

}  // namespace

bool settleAllocatorThresholds(std::uint64_t budgetBytes) {
  // Freed pages that the arenas keep are memory no budget sees, up to the
  // trim threshold in each arena: in a small container the thresholds
  // shrink with the budget, so that a freed body is given back to the
  // system rather than kept beside the next one.
  const std::uint64_t scaled = budgetBytes / limits::allocatorThresholdBudgetDivisor;
  const int mmapBytes = budgetBytes == 0
                            ? mmapThresholdBytes
                            : static_cast<int>(std::clamp<std::uint64_t>(
                                  scaled, limits::minimumMmapThresholdBytes, mmapThresholdBytes));
  const int trimBytes = mmapBytes == mmapThresholdBytes ? trimThresholdBytes : 2 * mmapBytes;
  bool mmapSet = mallopt(M_MMAP_THRESHOLD, mmapBytes) == 1;
  bool trimSet = mallopt(M_TRIM_THRESHOLD, trimBytes) == 1;
  return mmapSet && trimSet;
}

}  // namespace lumaro

// Process-wide malloc settings for the service's allocation pattern.
#pragma once

namespace lumaro {

// Fixes glibc's mmap and trim thresholds at the values that its dynamic
// thresholds reach after the first large free (32 MiB and 64 MiB), so that
// a relayed body of a few MiB reuses pages freed by the previous one instead
// of faulting in fresh ones. Call once at start, before any thread runs.
// False when glibc refused a setting; the service works either way.
bool settleAllocatorThresholds();

}  // namespace lumaro

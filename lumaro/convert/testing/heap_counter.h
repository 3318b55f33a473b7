// Test-only count of the heap bytes a process holds, and their high-water mark, taken at malloc
// itself, so that libwebp's and libdeflate's allocations count beside operator new's.
//
// Linking heap_counter.cpp into an executable replaces malloc, free and their kin for the whole
// process; it cannot be combined with a sanitizer, which replaces them too.
#pragma once

#include <cstdint>

namespace lumaro::testing {

// The usable size of every block now allocated, summed over all threads.
std::uint64_t liveHeapBytes();
// The most that liveHeapBytes() has been since the last resetHeapPeak().
std::uint64_t peakHeapBytes();
// Starts a new high-water mark at what is live now.
void resetHeapPeak();

// Failure injection: while failures are on, every allocation on a thread that
// called failAllocationsOnThisThread() returns null (operator new then throws
// std::bad_alloc). Other threads allocate as usual.
void failAllocationsOnThisThread();
void setAllocationFailures(bool on);

}  // namespace lumaro::testing

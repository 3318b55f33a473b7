// Test-only malloc interposer: glibc's allocator underneath, with live and peak usable bytes
// counted for every block, whoever asks for it.
#include "lumaro/convert/testing/heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// glibc's own entry points. The replacements below must call these, since calling malloc or free
// by name would come straight back to them.
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace lumaro::testing {
namespace {

std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};
std::atomic<bool> failing{false};
// Initial-exec TLS of the executable: reading it never allocates.
thread_local bool failsHere = false;

// The thread's own flag is tested first, so threads that never opted in don't touch the shared
// atomic.
bool refuse() { return failsHere && failing.load(std::memory_order_relaxed); }

// A failed exchange reloads seen with the current peak, so the loop ends as soon as another thread
// has stored a value at least as high.
void raisePeak(int64_t now) {
  int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// Counts the usable size, not the requested one, because free gets only the pointer and must
// subtract the same number. fetch_add returns the total before the addition, so the size is added
// again: 100 live plus a 24-byte block offers 124 as the peak. Null passes through uncounted.
void* counted(void* p) {
  if (p)
    raisePeak(live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
              static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}

void uncount(void* p) {
  if (p) live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

}  // namespace

std::uint64_t liveHeapBytes() { return static_cast<std::uint64_t>(live.load()); }
std::uint64_t peakHeapBytes() { return static_cast<std::uint64_t>(peak.load()); }
void resetHeapPeak() { peak.store(live.load()); }
void failAllocationsOnThisThread() { failsHere = true; }
void setAllocationFailures(bool on) { failing.store(on); }

}  // namespace lumaro::testing

using lumaro::testing::counted;
using lumaro::testing::refuse;
using lumaro::testing::uncount;

extern "C" {

void* malloc(size_t size) { return refuse() ? nullptr : counted(__libc_malloc(size)); }

void free(void* p) {
  // The size is read from the block itself, so this has to come before the block is released.
  uncount(p);
  __libc_free(p);
}

void* calloc(size_t count, size_t size) {
  return refuse() ? nullptr : counted(__libc_calloc(count, size));
}

void* realloc(void* p, size_t size) {
  if (!p) return malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  // Refusing before p is touched leaves the old block valid and still counted, as a failed realloc
  // must.
  if (refuse()) return nullptr;
  // The old block is counted until the new one is, as if every realloc moved.
  const auto before = static_cast<int64_t>(malloc_usable_size(p));
  void* moved = __libc_realloc(p, size);
  if (!moved) return nullptr;
  counted(moved);
  lumaro::testing::live.fetch_sub(before);
  return moved;
}

void* reallocarray(void* p, size_t count, size_t size) {
  size_t total = 0;
  // The product is checked before p is used, so on overflow the caller still owns the old block.
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, total);
}

void* memalign(size_t alignment, size_t size) {
  return refuse() ? nullptr : counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  // A power of two shares no bit with the number below it: 16 & 15 is 0, but 24 & 23 is 16 and is
  // rejected.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) { return refuse() ? nullptr : counted(__libc_valloc(size)); }

void* pvalloc(size_t size) { return refuse() ? nullptr : counted(__libc_pvalloc(size)); }

}  // extern "C"

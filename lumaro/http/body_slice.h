// The buffers that request bodies are read into, kept for reuse on each
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "lumaro/limits.h"

namespace lumaro {

using BodySliceBytes = std::array<char, limits::bodySlice>;

namespace bodyslice {

// Slices given back on this thread, for the next request to take. A
// session takes one for each request that has a body and gives it back
// before it waits idle, so that idle connections hold none; without the
// spares every request would allocate 16 KiB and zero it.
struct Spares {
  static constexpr std::size_t kept = limits::keptBodySlices;
  std::vector<std::unique_ptr<BodySliceBytes>> slices;
  Spares() { slices.reserve(kept); }
  ~Spares();
};

// Set once this thread's spares are destroyed (a thread that ends), after
// which slices are freed instead of kept. A plain bool has no destructor, so
// it can still be read then.
inline thread_local bool sparesGone = false;

inline Spares::~Spares() { sparesGone = true; }

inline Spares& spares() {
  thread_local Spares own;
  return own;
}

}  // namespace bodyslice

// Gives a slice back to the spares of the thread that lets it go.
struct BodySliceReturn {
  void operator()(BodySliceBytes* slice) const {
    std::unique_ptr<BodySliceBytes> owned(slice);
    if (bodyslice::sparesGone) return;
    bodyslice::Spares& spares = bodyslice::spares();
    if (spares.slices.size() >= bodyslice::Spares::kept) return;
    try {
      spares.slices.push_back(std::move(owned));
    } catch (...) {
      // Not kept: freed instead.
    }
  }
};

using BodySlice = std::unique_ptr<BodySliceBytes, BodySliceReturn>;

// A spare slice of this thread, else a new one. Its bytes are whatever the
// last request left there: a slice is only read back as far as it was filled.
inline BodySlice takeBodySlice() {
  if (!bodyslice::sparesGone) {
    bodyslice::Spares& spares = bodyslice::spares();
    if (!spares.slices.empty()) {
      BodySlice slice(spares.slices.back().release());
      spares.slices.pop_back();
      return slice;
    }
  }
  return BodySlice(std::make_unique_for_overwrite<BodySliceBytes>().release());
}

}  // namespace lumaro

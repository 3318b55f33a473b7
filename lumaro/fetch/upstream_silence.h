// Which fetches of a shard have been silent longest, so that a shortage of
// descriptors can pick the fetches that hold a socket for nothing. Each
// fetch's last word from its upstream is its UpstreamClock's
// (lumaro/fetch/upstream_bounds.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace lumaro {

using SilenceClock = std::chrono::steady_clock;

// A fetch, by whatever its shard calls it, and when it last heard anything.
struct HeardLast {
  SilenceClock::time_point At;
  const void* Fetch = nullptr;
};

// Of all, the at most count fetches last heard before heardBefore, the
// longest silent first.
std::vector<HeardLast> longestSilent(std::vector<HeardLast> all, std::size_t count,
                                     SilenceClock::time_point heardBefore);

}  // namespace lumaro

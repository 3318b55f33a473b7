// When each fetch of a shard last heard from its upstream.
#include "lumaro/fetch/upstream_silence.h"

#include <algorithm>

namespace lumaro {

std::vector<HeardLast> longestSilent(std::vector<HeardLast> all, std::size_t count,
                                     SilenceClock::time_point heardBefore) {
  std::erase_if(all, [heardBefore](const HeardLast& fetch) { return fetch.At >= heardBefore; });
  const std::size_t kept = std::min(count, all.size());
  auto earlier = [](const HeardLast& a, const HeardLast& b) { return a.At < b.At; };
  // Called with a shed batch out of thousands: only the head is sorted.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end(),
                    earlier);
  all.resize(kept);
  return all;
}

}  // namespace lumaro

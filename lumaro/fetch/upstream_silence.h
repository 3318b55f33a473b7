// When each fetch of a shard last heard from its upstream, so that a shortage
// of descriptors can pick the fetches that hold a socket for nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace lumaro {

using SilenceClock = std::chrono::steady_clock;

// One fetch's last word from its upstream: its start (connecting is waiting
// for the upstream too), then every header line and every piece of body. A
// fetch whose body waits for the memory budget is not silent: its upstream
// may be sending, and it is us who do not read.
class UpstreamSilence {
 public:
  void heard(SilenceClock::time_point now = SilenceClock::now()) { last_ = now; }
  void waitForMemory(bool waiting, SilenceClock::time_point now = SilenceClock::now()) {
    waitingForMemory_ = waiting;
    last_ = now;
  }
  SilenceClock::time_point lastHeard() const { return last_; }
  bool counts() const { return !waitingForMemory_; }

 private:
  SilenceClock::time_point last_ = SilenceClock::now();
  bool waitingForMemory_ = false;
};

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

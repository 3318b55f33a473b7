// How fast an answer leaves: whether a client reads so slowly that the
// memory its answer holds should go to work that waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace lumaro {

// The bytes an answer has moved, sampled as its writes complete, over the
// last window. Used by one connection's thread.
class SendPace {
 public:
  using Clock = std::chrono::steady_clock;

  // floorBytesPerSecond over window: slower than this is too slow.
  SendPace(std::uint64_t floorBytesPerSecond, std::chrono::milliseconds window)
      : floor_(floorBytesPerSecond), window_(window) {}

  // A new answer starts to leave at now.
  void start(Clock::time_point now);
  // The answer has moved sent bytes in all by now.
  void moved(Clock::time_point now, std::uint64_t sent);
  // True once the answer has been leaving for a whole window and moved less
  // than the floor allows over the last one.
  bool tooSlow(Clock::time_point now) const;

 private:
  struct Sample {
    Clock::time_point At;
    std::uint64_t Sent;
  };
  std::uint64_t floor_;
  std::chrono::milliseconds window_;
  // Oldest first; the first is at or before now - window once one is.
  std::deque<Sample> samples_;
};

}  // namespace lumaro

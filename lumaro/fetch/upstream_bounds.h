// What an upstream's answer may cost the service while it arrives: bytes of
// header lines, and time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "lumaro/result.h"

namespace lumaro {

// Counts the header lines of one hop's answer and its trailers against
// their bounds (limits::maxResponseHeadBytes, limits::maxTrailerBytes).
// libcurl keeps every line it hands over until the transfer ends, each with
// a record of its own, so a line costs its bytes and
// limits::headerLineOverheadBytes beside them: a head of many short lines
// costs what it makes libcurl hold.
class HeaderAllowance {
 public:
  // A line of the head (interim answers included); false once the head has
  // passed its bound.
  bool takeHeadLine(std::size_t length);
  // A trailer line, after the body; false once the trailers have passed
  // theirs.
  bool takeTrailerLine(std::size_t length);
  // A new hop: a new answer, with nothing counted yet.
  void reset() { *this = HeaderAllowance(); }

 private:
  std::size_t head_ = 0;
  std::size_t trailers_ = 0;
};

// The time bounds of one fetch, with bound its FetchSettings'
// UpstreamIdleTimeout (zero: none):
//   - silence: the upstream sends nothing for bound (no connection made, no
//     header line, no body byte), while the service is not itself holding
//     the transfer back (a body paused for memory);
//   - head: the final answer's head is not complete within bound of the
//     fetch's start, redirect hops and interim answers included, so that a
//     head trickled a byte at a time, or a chain of slow hops, ends too.
// Once the head is complete only silence counts: a body that keeps moving
// may take as long as it needs. Pure: the caller passes the time.
class UpstreamClock {
 public:
  using Clock = std::chrono::steady_clock;

  UpstreamClock(std::chrono::milliseconds bound, Clock::time_point start);

  bool bounded() const { return bound_.count() > 0; }
  // Something arrived from the upstream, or a connection to it was made, or
  // a new hop starts.
  void heard(Clock::time_point now) { lastHeard_ = now; }
  void headComplete() { headComplete_ = true; }
  // The service holds the transfer back; its silence is not the upstream's.
  void hold() { held_ = true; }
  void release(Clock::time_point now) {
    held_ = false;
    lastHeard_ = now;
  }
  // When the upstream was last heard from (or the hold ended), and whether
  // the service holds the transfer back now: a held fetch is not silent.
  Clock::time_point lastHeard() const { return lastHeard_; }
  bool held() const { return held_; }
  // Empty while the fetch is within its bounds; else why it must end.
  std::optional<Error> overdue(Clock::time_point now) const;

 private:
  std::chrono::milliseconds bound_;
  Clock::time_point start_;
  Clock::time_point lastHeard_;
  bool headComplete_ = false;
  bool held_ = false;
};

// How often a shard looks at its fetches' clocks for a bound: a fraction of
// it, so that a fetch ends soon after its bound, but at most
// limits::upstreamCheckInterval.
std::chrono::milliseconds upstreamCheckIntervalFor(std::chrono::milliseconds bound);

}  // namespace lumaro

// What an upstream's answer may cost the service while it arrives: bytes of
// header lines, and time.
#include "lumaro/fetch/upstream_bounds.h"

#include <algorithm>
#include <string>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

std::string millisecondsText(std::chrono::milliseconds span) {
  return std::to_string(span.count()) + " ms";
}

}  // namespace

bool HeaderAllowance::takeHeadLine(std::size_t length) {
  head_ += length + limits::headerLineOverheadBytes;
  return head_ <= limits::maxResponseHeadBytes;
}

bool HeaderAllowance::takeTrailerLine(std::size_t length) {
  trailers_ += length + limits::headerLineOverheadBytes;
  return trailers_ <= limits::maxTrailerBytes;
}

UpstreamClock::UpstreamClock(std::chrono::milliseconds bound, Clock::time_point start)
    : bound_(bound), start_(start), lastHeard_(start) {}

std::optional<Error> UpstreamClock::overdue(Clock::time_point now) const {
  if (!bounded()) return std::nullopt;
  // In milliseconds, the bound's own unit: any bound an operator sets stays
  // comparable, where nanoseconds would overflow past 292 years.
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (!headComplete_ && duration_cast<milliseconds>(now - start_) >= bound_) {
    return Error("no complete answer head within " + millisecondsText(bound_));
  }
  if (!held_ && duration_cast<milliseconds>(now - lastHeard_) >= bound_) {
    return Error("the upstream sent nothing for " + millisecondsText(bound_));
  }
  return std::nullopt;
}

std::chrono::milliseconds upstreamCheckIntervalFor(std::chrono::milliseconds bound) {
  return std::clamp(bound / limits::upstreamCheckDivisor, std::chrono::milliseconds(1),
                    limits::upstreamCheckInterval);
}

}  // namespace lumaro

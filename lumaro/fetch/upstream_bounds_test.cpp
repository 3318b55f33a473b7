// Tests of the bounds on an upstream's answer: header bytes and time.
#include "lumaro/fetch/upstream_bounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

using std::chrono::milliseconds;
using Clock = UpstreamClock::Clock;

// Lines of length bytes until the allowance refuses one; how many it took.
template <typename Take>
std::size_t linesTaken(std::size_t length, Take take) {
  std::size_t taken = 0;
  while (take(length) && taken < 1'000'000) ++taken;
  return taken;
}

// Each line costs its bytes and the overhead, so the number of lines that
// fit follows from both; head and trailers are counted apart, and a new hop
// starts from nothing.
TEST(HeaderAllowance, CountsEachLineWithItsOverhead) {
  for (std::size_t length : {std::size_t{4}, std::size_t{100}, std::size_t{8000}}) {
    SCOPED_TRACE(length);
    const std::size_t cost = length + limits::headerLineOverheadBytes;
    HeaderAllowance head;
    EXPECT_EQ(linesTaken(length, [&](std::size_t n) { return head.takeHeadLine(n); }),
              limits::maxResponseHeadBytes / cost);
    // The head's bound is spent; the trailers have their own.
    HeaderAllowance both = head;
    EXPECT_EQ(linesTaken(length, [&](std::size_t n) { return both.takeTrailerLine(n); }),
              limits::maxTrailerBytes / cost);
    head.reset();
    EXPECT_TRUE(head.takeHeadLine(length));
  }
  // One line as large as the bound does not fit beside its overhead.
  HeaderAllowance huge;
  EXPECT_FALSE(huge.takeHeadLine(limits::maxResponseHeadBytes));
  EXPECT_FALSE(huge.takeTrailerLine(limits::maxTrailerBytes));
}

TEST(UpstreamClock, SilenceAndTheHeadDeadline) {
  const milliseconds bound(1000);
  const Clock::time_point t0 = Clock::now();
  const auto at = [&](int ms) { return t0 + milliseconds(ms); };
  struct Step {
    int at;             // ms after the start
    char event;         // h: heard, c: head complete, p: held, r: released, -: nothing
    bool overdueAfter;  // whether overdue(at) is set after the event
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } scripts[] = {
      {"silent from the start", {{999, '-', false}, {1000, '-', true}}},
      {"each byte restarts the silence, the head still has its deadline",
       {{600, 'h', false}, {999, '-', false}, {1000, '-', true}}},
      {"a complete head leaves only silence",
       {{500, 'h', false},
        {500, 'c', false},
        {1400, 'h', false},
        {2300, 'h', false},
        {3299, '-', false},
        {3300, '-', true}}},
      {"a held body is not silent; its release restarts the clock",
       {{100, 'c', false},
        {100, 'p', false},
        {5000, '-', false},
        {5000, 'r', false},
        {5999, '-', false},
        {6000, '-', true}}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    UpstreamClock clock(bound, t0);
    ASSERT_TRUE(clock.bounded());
    for (const Step& step : script.steps) {
      switch (step.event) {
        case 'h':
          clock.heard(at(step.at));
          break;
        case 'c':
          clock.headComplete();
          break;
        case 'p':
          clock.hold();
          break;
        case 'r':
          clock.release(at(step.at));
          break;
        default:
          break;
      }
      EXPECT_EQ(clock.overdue(at(step.at)).has_value(), step.overdueAfter) << "at " << step.at;
    }
  }
}

TEST(UpstreamClock, SaysWhichBoundEndedTheFetch) {
  const Clock::time_point t0 = Clock::now();
  UpstreamClock trickled(milliseconds(1000), t0);
  trickled.heard(t0 + milliseconds(900));
  ASSERT_TRUE(trickled.overdue(t0 + milliseconds(1000)).has_value());
  EXPECT_EQ(trickled.overdue(t0 + milliseconds(1000))->message(),
            "no complete answer head within 1000 ms");
  UpstreamClock silent(milliseconds(1000), t0);
  silent.headComplete();
  EXPECT_EQ(silent.overdue(t0 + milliseconds(1000))->message(),
            "the upstream sent nothing for 1000 ms");
}

// A bound beyond what nanoseconds can hold still compares.
TEST(UpstreamClock, AVeryLongBoundHolds) {
  const Clock::time_point t0 = Clock::now();
  UpstreamClock clock(milliseconds(std::numeric_limits<std::int64_t>::max() / 2), t0);
  EXPECT_FALSE(clock.overdue(t0 + std::chrono::hours(24 * 365)).has_value());
}

// Zero turns both bounds off.
TEST(UpstreamClock, ZeroBoundsNothing) {
  const Clock::time_point t0 = Clock::now();
  UpstreamClock clock(milliseconds(0), t0);
  EXPECT_FALSE(clock.bounded());
  EXPECT_FALSE(clock.overdue(t0 + std::chrono::hours(24)).has_value());
}

TEST(UpstreamCheckInterval, AQuarterOfTheBoundAtMostASecond) {
  EXPECT_EQ(upstreamCheckIntervalFor(milliseconds(200)), milliseconds(50));
  EXPECT_EQ(upstreamCheckIntervalFor(milliseconds(2)), milliseconds(1));
  EXPECT_EQ(upstreamCheckIntervalFor(std::chrono::seconds(60)), limits::upstreamCheckInterval);
}

// The shedding reads the same clock to find the longest silent fetches.
TEST(UpstreamClockTest, WaitingForMemoryIsNotSilence) {
  using namespace std::chrono_literals;
  const UpstreamClock::Clock::time_point t0{};
  UpstreamClock clock(0ms, t0);
  clock.heard(t0 + 1s);
  EXPECT_FALSE(clock.held());
  EXPECT_EQ(clock.lastHeard(), t0 + 1s);
  clock.hold();
  EXPECT_TRUE(clock.held());
  // The wait's end starts the clock again: the upstream was never asked for
  // more meanwhile.
  clock.release(t0 + 30s);
  EXPECT_FALSE(clock.held());
  EXPECT_EQ(clock.lastHeard(), t0 + 30s);
}

}  // namespace
}  // namespace lumaro

// Tests of the pace of an answer against its floor.
#include "lumaro/http/send_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumaro {
namespace {

using namespace std::chrono_literals;

struct PaceCase {
  const char* title;
  // Bytes moved in all at each whole second after the start, up to askedAt.
  std::vector<std::uint64_t> sentBySecond;
  std::chrono::milliseconds askedAt;  // after the start
  bool tooSlow;
};

TEST(SendPaceTest, AnAnswerIsTooSlowOnlyBelowTheFloorOverAWholeWindow) {
  // 1,000 bytes a second over 10 s.
  constexpr std::uint64_t floor = 1000;
  const PaceCase cases[] = {
      {"before a whole window nothing is too slow", {0, 0, 0, 0, 0}, 5s, false},
      {"nothing moved in a window", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10s, true},
      {"just at the floor",
       {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000},
       10s,
       false},
      {"just below it", {999, 1998, 2997, 3996, 4995, 5994, 6993, 7992, 8991, 9990}, 10s, true},
      {"a burst at the start does not count once it is older than the window",
       {100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000,
        100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100000, 100500},
       21s,
       true},
      {"a reader that speeds up within the window is not",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20000, 40000},
       20s,
       false},
      {"samples stop coming: the time without them counts", {1000, 2000, 3000}, 13s, true},
  };
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.title);
    SendPace pace(floor, 10s);
    const auto start = SendPace::Clock::time_point() + 1h;
    pace.start(start);
    for (std::size_t i = 0; i < c.sentBySecond.size(); ++i) {
      pace.moved(start + std::chrono::seconds(i + 1), c.sentBySecond[i]);
    }
    EXPECT_EQ(pace.tooSlow(start + c.askedAt), c.tooSlow);
  }
}

TEST(SendPaceTest, ManyFastWritesKeepFewSamplesAndStillMeasureTheWindow) {
  SendPace pace(1000, 10s);
  const auto start = SendPace::Clock::time_point() + 1h;
  pace.start(start);
  std::uint64_t sent = 0;
  // 10 writes a millisecond at 100 bytes each for 30 s: 1 MB a second.
  for (int ms = 1; ms <= 30000; ++ms) {
    sent += 1000;
    pace.moved(start + std::chrono::milliseconds(ms), sent);
  }
  EXPECT_FALSE(pace.tooSlow(start + 30s));
  // Then it stops: slow once the last window holds less than 10,000 bytes.
  EXPECT_FALSE(pace.tooSlow(start + 39s));
  EXPECT_TRUE(pace.tooSlow(start + 41s));
  // A new answer starts afresh.
  pace.start(start + 50s);
  EXPECT_FALSE(pace.tooSlow(start + 59s));
}

}  // namespace
}  // namespace lumaro

#include "lumaro/http/departure_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using Clock = DepartureWatch::Clock;

// Writes its name down when told.
class Request final : public DepartureWatch::Handled {
 public:
  Request(std::string name, std::vector<std::string>& told) : name_(std::move(name)), told_(told) {}
  void watchClient() override { told_.push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>& told_;
};

TEST(DepartureWatch, TellsOnlyWhatIsDueOldestFirst) {
  std::vector<std::string> told;
  Request a("a", told), b("b", told), c("c", told), d("d", told);
  DepartureWatch watch(100ms);
  const Clock::time_point t0 = Clock::now();
  watch.watchLater(a, t0);
  watch.watchLater(b, t0 + 50ms);
  watch.watchLater(c, t0 + 60ms);
  watch.watchLater(d, t0 + 150ms);
  // Answered before it was due: never told.
  watch.leave(b);
  watch.tellDue(t0 + 99ms);
  EXPECT_TRUE(told.empty());
  watch.tellDue(t0 + 160ms);
  EXPECT_EQ(told, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(watch.waiting(), 1u);
  // Told requests are off the list: leaving again does nothing, and only d
  // is told later.
  watch.leave(a);
  watch.leave(b);
  watch.tellDue(t0 + 1s);
  EXPECT_EQ(told, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(watch.waiting(), 0u);
}

TEST(DepartureWatch, ARequestWatchedAgainMovesToTheEnd) {
  std::vector<std::string> told;
  Request a("a", told), b("b", told);
  DepartureWatch watch(10ms);
  const Clock::time_point t0 = Clock::now();
  watch.watchLater(a, t0);
  watch.watchLater(b, t0 + 1ms);
  watch.watchLater(a, t0 + 2ms);  // the next request on the same connection
  EXPECT_EQ(watch.waiting(), 2u);
  watch.tellDue(t0 + 11ms);
  EXPECT_EQ(told, (std::vector<std::string>{"b"}));
  watch.tellDue(t0 + 12ms);
  EXPECT_EQ(told, (std::vector<std::string>{"b", "a"}));
}

// The timer tells a request once its delay has passed, then rests: an
// io_context with nothing else to do runs out of work.
TEST(DepartureWatch, TimerTellsWhenDueAndThenRests) {
  boost::asio::io_context ioc;
  std::vector<std::string> told;
  Request a("a", told), b("b", told), c("c", told);
  DepartureWatch watch(30ms);
  watch.run(ioc);
  const Clock::time_point t0 = Clock::now();
  watch.watchLater(a, t0);
  watch.watchLater(b, t0 + 20ms);
  watch.watchLater(c, t0 + 25ms);
  watch.leave(a);  // the timer was set for a; it finds nothing due then
  ioc.run();
  const auto took = Clock::now() - t0;
  EXPECT_EQ(told, (std::vector<std::string>{"b", "c"}));
  EXPECT_GE(took, 55ms);
  EXPECT_EQ(watch.waiting(), 0u);
}

TEST(DepartureWatch, StoppedTellsNothing) {
  boost::asio::io_context ioc;
  std::vector<std::string> told;
  Request a("a", told);
  DepartureWatch watch(10ms);
  watch.run(ioc);
  watch.watchLater(a);
  watch.stop();
  ioc.run();
  EXPECT_TRUE(told.empty());
  // Without a timer the list still keeps its order for leaving.
  watch.leave(a);
  EXPECT_EQ(watch.waiting(), 0u);
}

}  // namespace
}  // namespace lumaro

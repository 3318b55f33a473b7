// Tests of the periodic look for abandoned transfers: it runs while something
// is watched and leaves no timer behind once nothing is.
#include "lumaro/fetch/abandon_check.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

constexpr std::chrono::milliseconds soon(1);

TEST(AbandonCheckTest, ChecksWhileWatchedAndStopsWithTheLastOne) {
  boost::asio::io_context ioc;
  int checks = 0;
  AbandonCheck check(ioc, soon, [&] {
    // The second look finds the last transfer gone.
    if (++checks == 2) check.unwatch();
  });
  check.watch();
  // Returns only once no timer is left.
  ioc.run();
  EXPECT_EQ(checks, 2);
}

TEST(AbandonCheckTest, NothingWatchedArmsNothing) {
  boost::asio::io_context ioc;
  int checks = 0;
  AbandonCheck check(ioc, soon, [&] { ++checks; });
  check.watch();
  check.watch();
  check.unwatch();
  check.unwatch();
  EXPECT_EQ(ioc.run(), 1u);  // only the wait, which finds nothing to check
  EXPECT_EQ(checks, 0);
  check.unwatch();  // more than were watched changes nothing
  ioc.restart();
  EXPECT_EQ(ioc.run(), 0u);
}

// Transfers that start and end between two ticks, as relays do thousands of
// times a second, share one wait: none cancels or re-arms the timer.
TEST(AbandonCheckTest, TransfersComingAndGoingShareOneWait) {
  boost::asio::io_context ioc;
  int checks = 0;
  AbandonCheck check(ioc, soon, [&] { ++checks; });
  for (int i = 0; i < 1000; ++i) {
    check.watch();
    check.unwatch();
  }
  check.watch();
  check.unwatch();
  EXPECT_EQ(ioc.run(), 1u);
  EXPECT_EQ(checks, 0);
}

TEST(AbandonCheckTest, AWaitThatEndsAfterTheCheckHasGoneIsHarmless) {
  boost::asio::io_context ioc;
  int checks = 0;
  {
    AbandonCheck check(ioc, soon, [&] { ++checks; });
    check.watch();
  }
  ioc.run();
  EXPECT_EQ(checks, 0);
}

}  // namespace
}  // namespace lumaro

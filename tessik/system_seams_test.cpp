#include "tessik/system_seams.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tessik/testing/subprocess.h"

namespace tessik {
namespace {

// Far beyond the test's time-out: a pause that a stop does not end fails.
constexpr std::chrono::hours unendingPause{1};

TEST(SignalStop, AStopSignalIsCaughtAndEndsEveryPause) {
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    {
      auto stop = SignalStop::install();
      ASSERT_TRUE(stop) << stop.error().message();
      EXPECT_FALSE((*stop)->requested());
      ASSERT_EQ(::kill(::getpid(), number), 0);
      (*stop)->pause(unendingPause);
      (*stop)->pause(unendingPause);
      EXPECT_TRUE((*stop)->requested());
      EXPECT_EQ((*stop)->caughtSignal(), number);
    }
    // The handler is gone with the object.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

TEST(SignalStop, ASignalHandledOnAnotherThreadEndsThePauseToo) {
  auto stop = SignalStop::install();
  ASSERT_TRUE(stop) << stop.error().message();
  // The handler runs on the other thread, so nothing interrupts this one's
  // wait: only the pipe can end it. The delay lets the pause begin first.
  std::thread other([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(::pthread_self(), SIGTERM);
  });
  (*stop)->pause(unendingPause);
  other.join();
  EXPECT_EQ((*stop)->caughtSignal(), SIGTERM);
}

TEST(SignalStop, OnlyOneCatchesAtATime) {
  auto first = SignalStop::install();
  ASSERT_TRUE(first) << first.error().message();
  const auto second = SignalStop::install();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "stop signals are caught already");
}

// Each case in a child of its own: it changes the signal handling of the
// whole process, and some end the process.
TEST(SignalStop, EndsTheProcessAsTheSignalWouldHaveUnlessItWasIgnored) {
  struct Case {
    const char* name;
    int ignoredAtStart;  // 0: none
    int sent;            // 0: none
    int expectedStatus;
    std::string expectedReport;
  };
  const Case cases[] = {
      {"SIGINT", 0, SIGINT, 128 + SIGINT, ""},
      {"SIGTERM", 0, SIGTERM, 128 + SIGTERM, ""},
      {"no signal: the run ends as it would", 0, 0, 0, "not requested"},
      // A background job of a script starts with SIGINT ignored, and an
      // interrupt from the terminal is not meant for it.
      {"SIGINT ignored from the start", SIGINT, SIGINT, 0, "not requested"},
  };
  for (const Case& c : cases) {
    const testing::ForkedRun run = testing::runForked([&]() -> std::string {
      if (c.ignoredAtStart != 0) ::signal(c.ignoredAtStart, SIG_IGN);
      auto stop = SignalStop::install();
      if (!stop) return stop.error().message();
      if (c.sent != 0) ::raise(c.sent);
      const bool requested = (*stop)->requested();
      (*stop)->endProcessIfCaught();
      return requested ? "requested, yet still running" : "not requested";
    });
    EXPECT_EQ(run.Status, c.expectedStatus) << c.name;
    EXPECT_EQ(run.Report, c.expectedReport) << c.name;
  }
}

}  // namespace
}  // namespace tessik

#include "lumaro/http/shed_round.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "lumaro/limits.h"
#include "lumaro/testing/loopback_fetching.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;

// One shard with nothing to shed, run on the test's thread.
class ShedRoundTest : public ::testing::Test {
 protected:
  // A threshold far above what the test process holds: every round leaves room.
  static constexpr int roomyThreshold = 1 << 20;

  // Runs the shard until the round told its end or the time is up.
  bool runUntilEnded(std::chrono::milliseconds bound = 2s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!ended_ && std::chrono::steady_clock::now() < end) {
      shards_.front()->Ioc.run_one_for(10ms);
    }
    return ended_.has_value();
  }
  void run() {
    ended_.reset();
    round_.run([this](const RoundEnd& end) { ended_ = end; });
  }

  std::shared_ptr<MemoryBudget> budget_ = std::make_shared<MemoryBudget>(64u << 20);
  IoShards shards_ = makeShards(1, budget_, testing::loopbackFetching(), nullptr, LogLevel::off);
  ShedRound round_{shards_, roomyThreshold};
  std::optional<RoundEnd> ended_;
};

TEST_F(ShedRoundTest, AFirstRoundSurveysAtOnceAndEndsWithRoomToAccept) {
  run();
  EXPECT_EQ(round_.phase(), ShedRound::Phase::surveying);
  ASSERT_TRUE(runUntilEnded());
  EXPECT_EQ(round_.phase(), ShedRound::Phase::quiet);
  EXPECT_EQ(ended_->Accept, AcceptMove::now);
  EXPECT_GT(ended_->Admissions, 0u);
}

TEST_F(ShedRoundTest, ARoundTooSoonAfterTheLastWaitsForTheInterval) {
  // The first round begins after this, so the second no sooner than the
  // interval after it.
  const auto firstAsked = std::chrono::steady_clock::now();
  run();
  ASSERT_TRUE(runUntilEnded());
  run();
  EXPECT_EQ(round_.phase(), ShedRound::Phase::pacing);
  ASSERT_TRUE(runUntilEnded());
  EXPECT_GE(std::chrono::steady_clock::now() - firstAsked, limits::shedRoundInterval);
}

TEST_F(ShedRoundTest, ARoundCancelledWhilePacingNeverEnds) {
  run();
  ASSERT_TRUE(runUntilEnded());
  run();
  ASSERT_EQ(round_.phase(), ShedRound::Phase::pacing);
  round_.cancel();
  EXPECT_FALSE(runUntilEnded(limits::shedRoundInterval * 3));
  EXPECT_EQ(round_.phase(), ShedRound::Phase::quiet);
  // The next one, asked for later, runs.
  run();
  EXPECT_TRUE(runUntilEnded());
}

}  // namespace
}  // namespace lumaro

// Tests of the charge a request's body takes from the memory budget.
#include "lumaro/http/body_charge.h"

#include <gtest/gtest.h>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

using limits::bodyAllowance;

// Steps of one body as it grows: what is charged after each, and what the
// budget holds then.
TEST(BodyCharge, ChargesOnlyBeyondTheAllowanceAndOnlyWhatIsNew) {
  MemoryBudget budget(std::uint64_t{1} << 30);
  BodyCharge charge(budget);
  struct Step {
    std::uint64_t held;
    std::uint64_t charged;
  };
  const Step steps[] = {
      {0, 0},
      {bodyAllowance, 0},
      {bodyAllowance + 1, 1},
      {bodyAllowance + 4096, 4096},
      {bodyAllowance + 100, 4096},  // never less than what was charged
      {bodyAllowance + 8192, 8192},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.held);
    EXPECT_TRUE(charge.cover(step.held));
    EXPECT_EQ(charge.charged(), step.charged);
    EXPECT_EQ(budget.inUse(), step.charged);
  }
  charge.giveBack();
  EXPECT_EQ(charge.charged(), 0u);
  EXPECT_EQ(budget.inUse(), 0u);
  charge.giveBack();
  EXPECT_EQ(budget.inUse(), 0u) << "a second give-back gives nothing";
}

TEST(BodyCharge, WithoutRoomNothingMoreIsCharged) {
  MemoryBudget budget(std::uint64_t{1} << 20);
  BodyCharge charge(budget);
  ASSERT_TRUE(charge.cover(bodyAllowance + 1024));
  EXPECT_FALSE(charge.cover(bodyAllowance + (std::uint64_t{1} << 30)));
  EXPECT_EQ(charge.charged(), 1024u);
  EXPECT_EQ(budget.inUse(), 1024u);
  charge.giveBack();
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace lumaro

// Tests of the memory budget: leases, work that holds its input, wakes on
// the thread that made room, and work dropped with the budget.
#include "lumaro/memory_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace lumaro {
namespace {

// Total 100, of which 20 only small work may hold; a holder of at most 10 is
// small.
constexpr BudgetShape shared{100, 20, 10};

TEST(MemoryBudgetTest, ALeaseHoldsItsChargeUntilDestroyed) {
  MemoryBudget budget(BudgetShape{100, 0, 0});
  MemoryLease held;
  budget.run(80, [&held](MemoryLease lease) { held = std::move(lease); });
  EXPECT_EQ(budget.inUse(), 80u);

  bool secondRan = false;
  MemoryLease second;
  budget.run(30, [&](MemoryLease lease) {
    secondRan = true;
    second = std::move(lease);
  });
  EXPECT_FALSE(secondRan);
  EXPECT_EQ(budget.waiting(), 1u);

  // Moving a lease does not give its charge back; destroying it does.
  MemoryLease moved = std::move(held);
  EXPECT_FALSE(secondRan);
  moved = MemoryLease();
  EXPECT_TRUE(secondRan);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.inUse(), 30u);
  second = MemoryLease();
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(MemoryBudgetTest, WorkThatDropsItsLeaseAtOnceLetsTheNextRun) {
  MemoryBudget budget(10);
  int ran = 0;
  for (int i = 0; i < 5; ++i) budget.run(10, [&ran](MemoryLease) { ++ran; });
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(MemoryBudgetTest, WorkThatHoldsItsInputIsChargedOnlyTheRest) {
  MemoryBudget budget(shared);
  MemoryLease body = budget.open();
  ASSERT_TRUE(body.tryGrow(30));
  MemoryLease running;
  budget.run(std::move(body), 40, [&running](MemoryLease lease) { running = std::move(lease); });
  EXPECT_EQ(budget.inUse(), 70u);
  EXPECT_EQ(running.bytes(), 70u);
  running.shrinkTo(5);
  EXPECT_EQ(budget.inUse(), 5u);
}

TEST(MemoryBudgetTest, AWaitingGrowthIsWokenOnTheThreadThatMadeRoom) {
  MemoryBudget budget(shared);
  MemoryLease first = budget.open();
  ASSERT_TRUE(first.tryGrow(80));
  MemoryLease second = budget.open();
  std::thread::id wokenOn;
  bool granted = false;
  ASSERT_EQ(second.grow(30,
                        [&](bool ok) {
                          granted = ok;
                          wokenOn = std::this_thread::get_id();
                        }),
            BudgetLedger::Grant::waiting);
  std::thread releaser([&first] { first = MemoryLease(); });
  const std::thread::id releaserId = releaser.get_id();
  releaser.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(wokenOn, releaserId);
  EXPECT_EQ(second.bytes(), 30u);
}

TEST(MemoryBudgetTest, WorkStillWaitingWhenTheBudgetGoesIsDroppedUnrun) {
  bool ran = false;
  {
    MemoryBudget budget(BudgetShape{100, 0, 0});
    // Running work holds it all; only the waiting work keeps that lease, so
    // both leases close as the budget goes.
    auto running = std::make_shared<MemoryLease>();
    budget.run(100, [running](MemoryLease lease) { *running = std::move(lease); });
    budget.run(50, [&ran, running](MemoryLease) { ran = true; });
    running.reset();
    EXPECT_EQ(budget.waiting(), 1u);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace lumaro

// Tests of the conversion budget: who starts, who waits, and in which order.
#include "lumaro/conversion_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace lumaro {
namespace {

// One step of a ledger script: a request (name, cost) or a release of the
// charge of an earlier request (name, release = true).
struct Step {
  // Key under which the charge is remembered, so a release step must name a request made earlier
  // in the same script.
  std::string name;
  std::uint64_t cost = 0;
  bool release = false;
};

// One script and the state it must leave. Requests still queued at the end are missing from
// startedOrder and counted in waitingAtEnd.
struct LedgerCase {
  const char* title;
  std::uint64_t total;
  std::vector<Step> steps;
  std::string startedOrder;  // names of the requests started, in order
  std::size_t waitingAtEnd;
  std::uint64_t inUseAtEnd;
};

TEST(BudgetLedgerTest, StartsWhatFitsAndQueuesTheRestInOrder) {
  // In the second case a and b take 90 of 100, so c (20) waits; releasing a leaves 30 in use and c
  // brings it to 50.
  const LedgerCase cases[] = {
      {"all fit", 100, {{"a", 60}, {"b", 40}}, "ab", 0, 100},
      {"the third waits for room",
       100,
       {{"a", 60}, {"b", 30}, {"c", 20}, {"a", 0, true}},
       "abc",
       0,
       50},
      {"a small one does not pass a waiting large one",
       100,
       {{"a", 90}, {"b", 50}, {"c", 5}},
       "a",
       2,
       90},
      {"one release starts several",
       100,
       {{"a", 90}, {"b", 50}, {"c", 5}, {"a", 0, true}},
       "abc",
       0,
       55},
      {"too large for the total runs alone", 100, {{"a", 500}, {"b", 1}}, "a", 1, 100},
      {"and the next starts when it ends", 100, {{"a", 500}, {"b", 1}, {"a", 0, true}}, "ab", 0, 1},
      {"nothing to hold starts at once, even behind a queue",
       100,
       {{"a", 100}, {"b", 10}, {"c", 0}},
       "ac",
       1,
       100},
      {"released in another order",
       100,
       {{"a", 50}, {"b", 50}, {"c", 50}, {"d", 50}, {"b", 0, true}, {"a", 0, true}},
       "abcd",
       0,
       100},
  };
  for (const LedgerCase& c : cases) {
    SCOPED_TRACE(c.title);
    BudgetLedger ledger(c.total);
    std::string started;
    std::map<std::string, std::uint64_t> charges;
    // The ledger only hands back the starts that are due, already charged; nothing is recorded in
    // started until they are called here.
    auto runAll = [&](std::vector<BudgetLedger::Start> ready) {
      for (auto& start : ready) start();
    };
    for (const Step& step : c.steps) {
      if (step.release) {
        runAll(ledger.release(charges.at(step.name)));
        continue;
      }
      // What is kept is the charge, not the cost: a request of 500 against a total of 100 is
      // charged 100, and the later release must give back exactly that.
      charges[step.name] = ledger.charged(step.cost);
      runAll(ledger.request(step.cost, [&started, name = step.name] { started += name; }));
    }
    EXPECT_EQ(started, c.startedOrder);
    EXPECT_EQ(ledger.waiting(), c.waitingAtEnd);
    EXPECT_EQ(ledger.inUse(), c.inUseAtEnd);
  }
}

TEST(ConversionBudgetTest, ALeaseHoldsItsChargeUntilDestroyed) {
  ConversionBudget budget(100);
  // Declared after the budget, so destroyed before it: a Lease points to its budget and gives its
  // charge back there.
  ConversionBudget::Lease held;
  // Moving the lease out of the callback is what keeps the 80 charged after run returns.
  budget.run(80, [&held](ConversionBudget::Lease lease) { held = std::move(lease); });
  EXPECT_EQ(budget.inUse(), 80u);

  bool secondRan = false;
  ConversionBudget::Lease second;
  // 80 + 30 is above 100, so this work is queued.
  budget.run(30, [&](ConversionBudget::Lease lease) {
    secondRan = true;
    second = std::move(lease);
  });
  EXPECT_FALSE(secondRan);
  EXPECT_EQ(budget.waiting(), 1u);

  // Moving a lease does not give its charge back; destroying it does.
  ConversionBudget::Lease moved = std::move(held);
  EXPECT_FALSE(secondRan);
  // Replacing the lease with an empty one gives the 80 back, and the queued work runs on this
  // thread inside the assignment, so its effects can be checked on the next line.
  moved = ConversionBudget::Lease();
  EXPECT_TRUE(secondRan);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.inUse(), 30u);
  second = ConversionBudget::Lease();
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(ConversionBudgetTest, WorkThatDropsItsLeaseAtOnceLetsTheNextRun) {
  ConversionBudget budget(10);
  int ran = 0;
  // Each run charges the whole total. The callback's unnamed lease is destroyed when the callback
  // ends, so the next turn of the loop finds all 10 bytes free again.
  for (int i = 0; i < 5; ++i) budget.run(10, [&ran](ConversionBudget::Lease) { ++ran; });
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace lumaro

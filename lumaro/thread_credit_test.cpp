// Tests of the credit parked on threads: what a slot takes and parks, what
// it hands back, and recall and reopening across threads.
#include "lumaro/thread_credit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lumaro {
namespace {

// One step on this thread's slot of a credit of blocks of 100.
struct CreditStep {
  enum Op { refill, take, park, recall, reopen } op;
  std::uint64_t bytes = 0;
};

struct SlotCase {
  const char* title;
  std::vector<CreditStep> steps;
  // What each take, park and recall answered: "+" / "!" for a take, the
  // bytes handed back for a park or a recall.
  std::string answers;
  std::uint64_t parkedAtEnd;
};

TEST(ThreadCreditTest, ASlotTakesWhatItHoldsAndHandsBackWhatItMustNotKeep) {
  using S = CreditStep;
  const SlotCase cases[] = {
      {"takes what it holds, and no more",
       {{S::refill, 100}, {S::take, 60}, {S::take, 50}},
       "+ !",
       40},
      {"parks up to two blocks", {{S::refill, 100}, {S::park, 100}}, "0", 200},
      {"beyond two blocks keeps one and hands back the rest",
       {{S::refill, 150}, {S::park, 80}},
       "130",
       100},
      {"shut: takes nothing and hands back every byte parked",
       {{S::refill, 100}, {S::recall}, {S::take, 1}, {S::park, 30}},
       "100 ! 30",
       0},
      {"reopened: empty, and parks again",
       {{S::refill, 100}, {S::recall}, {S::reopen}, {S::take, 1}, {S::park, 30}},
       "100 ! 0",
       30},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.title);
    ThreadCredit credit(100);
    std::string answers;
    auto note = [&answers](const std::string& text) {
      answers += (answers.empty() ? "" : " ") + text;
    };
    for (const CreditStep& step : c.steps) {
      switch (step.op) {
        case S::refill:
          credit.refill(step.bytes);
          break;
        case S::take:
          note(credit.take(step.bytes) ? "+" : "!");
          break;
        case S::park:
          note(std::to_string(credit.park(step.bytes)));
          break;
        case S::recall:
          note(std::to_string(credit.recall()));
          break;
        case S::reopen:
          credit.reopen();
          break;
      }
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(credit.parked(), c.parkedAtEnd);
  }
}

TEST(ThreadCreditTest, RecallTakesWhatEveryThreadParkedAndShutsThemAll) {
  ThreadCredit credit(100);
  credit.refill(100);
  std::thread other([&credit] {
    credit.refill(70);
    EXPECT_TRUE(credit.take(20));
  });
  other.join();
  EXPECT_EQ(credit.parked(), 150u);
  EXPECT_EQ(credit.recall(), 150u);
  EXPECT_EQ(credit.parked(), 0u);
  std::thread shut([&credit] {
    EXPECT_FALSE(credit.take(1));
    EXPECT_EQ(credit.park(5), 5u);
  });
  shut.join();
  EXPECT_FALSE(credit.take(1));
  credit.reopen();
  EXPECT_EQ(credit.park(5), 0u);
  EXPECT_TRUE(credit.take(5));
}

}  // namespace
}  // namespace lumaro

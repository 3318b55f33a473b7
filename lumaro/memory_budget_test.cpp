// Tests of the memory budget: leases, work that holds its input, wakes on
// the thread that made room, work dropped with the budget, and small leases
// charged from the credit of their threads.
#include "lumaro/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace lumaro {
namespace {

// Total 100, of which 20 only small work may hold; a holder of at most 10 is
// small.
constexpr BudgetShape shared{100, 20, 10};

// Leases are counted in units of the budget here: 80 held and 30 asked make 110, over the total of
// 100, so the second work waits until the first lease closes.
TEST(MemoryBudgetTest, ALeaseHoldsItsChargeUntilDestroyed) {
  MemoryBudget budget(BudgetShape{100, 0, 0});
  MemoryLease held;
  // The callback has to move the lease out. Its parameter dies when the callback returns, and the
  // 80 would go back with it.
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
  // Assigning an empty lease closes the old one, and the waiting work runs inside that close. That
  // is why secondRan can be checked on the next line with no synchronisation.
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
  // Each piece of work asks for the whole budget of 10. The unnamed lease parameter is destroyed
  // as the callback ends, so the next round finds 0 in use and runs at once.
  for (int i = 0; i < 5; ++i) budget.run(10, [&ran](MemoryLease) { ++ran; });
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(MemoryBudgetTest, WorkThatHoldsItsInputIsChargedOnlyTheRest) {
  MemoryBudget budget(shared);
  MemoryLease body = budget.open();
  ASSERT_TRUE(body.tryGrow(30));
  MemoryLease running;
  // The work's lease takes over the 30 that body holds and adds 40, so 70 is charged in all and
  // not 30 + 70.
  budget.run(std::move(body), 40, [&running](MemoryLease lease) { running = std::move(lease); });
  EXPECT_EQ(budget.inUse(), 70u);
  EXPECT_EQ(running.bytes(), 70u);
  // Shrinking names what stays, not what goes: 65 of the 70 are given back.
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
  // 80 + 30 is over the total of 100, so the growth is queued and the lambda is kept until there
  // is room.
  ASSERT_EQ(second.grow(30,
                        [&](bool ok) {
                          granted = ok;
                          wokenOn = std::this_thread::get_id();
                        }),
            BudgetLedger::Grant::waiting);
  std::thread releaser([&first] { first = MemoryLease(); });
  // The id has to be read before join, as a joined std::thread reports the id of no thread.
  const std::thread::id releaserId = releaser.get_id();
  releaser.join();
  // The wake wrote granted and wokenOn on the releaser thread. The join above orders those writes
  // before these reads, so plain variables are enough.
  EXPECT_TRUE(granted);
  EXPECT_EQ(wokenOn, releaserId);
  EXPECT_EQ(second.bytes(), 30u);
}

TEST(MemoryBudgetTest, WorkStillWaitingWhenTheBudgetGoesIsDroppedUnrun) {
  // Declared outside the inner block so that it outlives the budget, whose end is what the test
  // looks at.
  bool ran = false;
  {
    MemoryBudget budget(BudgetShape{100, 0, 0});
    // Running work holds it all; only the waiting work keeps that lease, so
    // both leases close as the budget goes.
    auto running = std::make_shared<MemoryLease>();
    budget.run(100, [running](MemoryLease lease) { *running = std::move(lease); });
    // 100 are held, so this waits. Its capture of running keeps alive the very lease it is waiting
    // for.
    budget.run(50, [&ran, running](MemoryLease) { ran = true; });
    running.reset();
    EXPECT_EQ(budget.waiting(), 1u);
  }
  EXPECT_FALSE(ran);
}

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
// 8 MiB, of which large work may hold 7; small leases charged from credit in
// blocks of 256 KiB.
constexpr BudgetShape credited{8 * mib, 1 * mib, 2 * mib, UINT64_MAX, 0, 256 * kib};

// The lease closes on return, so a caller whose budget has credit and no waiting work is left with
// parked credit on its thread and nothing held.
void chargeSmallLease(MemoryBudget& budget) {
  MemoryLease lease = budget.open();
  ASSERT_EQ(lease.grow(10 * kib, nullptr), BudgetLedger::Grant::granted);
}

struct LockCase {
  const char* title;
  // Run before the count starts; what it keeps stays held while act runs.
  std::function<void(MemoryBudget&, std::vector<MemoryLease>& kept)> before;
  std::function<void(MemoryBudget&)> act;
  std::uint64_t locks;
};

TEST(MemoryBudgetTest, ASmallLeaseOnCreditTakesNoLock) {
  // Spends the first charge's lock before counting starts, so the cases that use it find credit
  // already on the test's thread.
  auto warm = [](MemoryBudget& budget, std::vector<MemoryLease>&) { chargeSmallLease(budget); };
  const LockCase cases[] = {
      {"charged, shrunk, read and given back on a thread with credit", warm,
       [](MemoryBudget& budget) {
         // One hundred rounds, so a lock taken in even one of them would show in the count.
         for (int i = 0; i < 100; ++i) {
           MemoryLease lease = budget.open();
           ASSERT_TRUE(lease.tryGrow(10 * kib));
           lease.shrinkTo(4 * kib);
           ASSERT_EQ(lease.bytes(), 4 * kib);
         }
       },
       0},
      {"the first charge on a thread takes its block",
       [](MemoryBudget&, std::vector<MemoryLease>&) {}, chargeSmallLease, 1},
      {"given back on another thread, parked there", warm,
       [](MemoryBudget& budget) {
         MemoryLease lease = budget.open();
         ASSERT_TRUE(lease.tryGrow(10 * kib));
         // The lease is charged on this thread and closed on the new one, which has had no credit
         // before. The join keeps the close inside the counted span.
         std::thread([moved = std::move(lease)]() mutable { moved = MemoryLease(); }).join();
       },
       0},
      {"a lease that grows beyond a block becomes a holder", warm,
       [](MemoryBudget& budget) {
         MemoryLease lease = budget.open();
         ASSERT_TRUE(lease.tryGrow(10 * kib));   // credit
         ASSERT_TRUE(lease.tryGrow(300 * kib));  // one: it leaves its credit
         ASSERT_EQ(lease.bytes(), 310 * kib);    // one
       },                                        // one as it closes
       3},
      {"while work waits, small charges go through the ledger",
       [](MemoryBudget& budget, std::vector<MemoryLease>& kept) {
         chargeSmallLease(budget);
         kept.push_back(budget.open());
         // 7 MiB is all that large work may hold, which leaves the last 1 MiB for small work.
         ASSERT_TRUE(kept.back().tryGrow(7 * mib));
         kept.push_back(budget.open());
         // One byte above the 2 MiB bound for small holders, so this counts as large work and has
         // to wait. The small charge made by act still fits: one lock to charge it and one to
         // close it.
         ASSERT_EQ(kept.back().grow(2 * mib + 1, [](bool) {}), BudgetLedger::Grant::waiting);
       },
       chargeSmallLease, 2},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.title);
    MemoryBudget budget(credited);
    // Declared after the budget, so the kept leases close while the budget still exists.
    std::vector<MemoryLease> kept;
    c.before(budget, kept);
    // Taken after the setup, so only the locks of act are counted.
    const std::uint64_t locksBefore = budget.lockAcquisitions();
    c.act(budget);
    EXPECT_EQ(budget.lockAcquisitions() - locksBefore, c.locks);
  }
}

TEST(MemoryBudgetTest, CreditParkedOnOtherThreadsNeverTurnsAChargeAway) {
  MemoryBudget budget(credited);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&budget] { chargeSmallLease(budget); });
  // The threads have ended before the checks below, so parked credit outlasts the thread that took
  // it.
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(budget.charged(), 0u) << "each thread keeps its block";
  EXPECT_EQ(budget.inUse(), 0u) << "but none of it is held";

  MemoryLease whole = budget.open();
  // Large work may hold 7 MiB of the 8. Eight parked blocks of 256 KiB are 2 MiB, and 7 + 2 would
  // not fit, so the parked credit has to be taken back. The charge of exactly 7 MiB below shows
  // that none of it stayed parked.
  ASSERT_TRUE(whole.tryGrow(budget.capacity()));
  EXPECT_EQ(budget.charged(), 7 * mib);
  whole = MemoryLease();
  chargeSmallLease(budget);
  // Takes the full total, with the part kept for small work, although the line before has just
  // parked a block again. This charge belongs to no lease, so the same amount is given back by
  // hand.
  EXPECT_TRUE(budget.tryCharge(8 * mib));
  budget.giveBack(8 * mib);
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(MemoryBudgetTest, WorkThatWaitsHasTheParkedCreditBackAndItStaysShutUntilItRuns) {
  MemoryBudget budget(credited);
  std::thread([&budget] { chargeSmallLease(budget); }).join();
  MemoryLease big = budget.open();
  // 7 MiB and the parked 256 KiB fit in 8 MiB together, so the block can stay where it is.
  ASSERT_TRUE(big.tryGrow(7 * mib));
  EXPECT_EQ(budget.charged(), 7 * mib + 256 * kib) << "the other thread's block, parked";

  MemoryLease waiter = budget.open();
  bool granted = false;
  ASSERT_EQ(waiter.grow(2 * mib + 1, [&granted](bool ok) { granted = ok; }),
            BudgetLedger::Grant::waiting);
  EXPECT_EQ(budget.charged(), 7 * mib) << "parked credit is given back while work waits";
  // A release on another thread comes back to the ledger, not to its slot.
  std::thread([&budget] { chargeSmallLease(budget); }).join();
  EXPECT_EQ(budget.charged(), 7 * mib);
  // 4 MiB + 2 MiB + 1 is within the 7 MiB open to large work, so the wake runs inside this call.
  // The charge then equals the two holdings exactly, with nothing parked.
  big.shrinkTo(4 * mib);
  EXPECT_TRUE(granted);
  EXPECT_EQ(budget.charged(), 6 * mib + 1);
}

// Leases handed between threads, as a download's body moves into its answer.
class LeaseMailbox {
 public:
  void post(MemoryLease lease) {
    std::lock_guard lock(mutex_);
    leases_.push_back(std::move(lease));
  }
  // Does not wait: an empty mailbox gives an empty lease. Only moves happen under the mutex, so no
  // lease closes there.
  MemoryLease take() {
    std::lock_guard lock(mutex_);
    if (leases_.empty()) return MemoryLease();
    MemoryLease lease = std::move(leases_.front());
    leases_.pop_front();
    return lease;
  }
  void clear() {
    // Outlives the inner block, so the leases close after the mutex is released. Closing a lease
    // may run wakes, and those should not run under this lock.
    std::deque<MemoryLease> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(leases_);
    }
  }

 private:
  std::mutex mutex_;
  std::deque<MemoryLease> leases_;
};

TEST(MemoryBudgetTest, CreditOnManyThreadsNeverChargesBeyondTheTotal) {
  MemoryBudget budget(BudgetShape{32 * mib, 4 * mib, 2 * mib, 8 * mib, 32, 256 * kib});
  std::atomic<bool> running{true};
  // Only the watcher writes this, so its separate compare and store lose no update.
  std::atomic<std::uint64_t> mostCharged{0};
  std::thread watcher([&] {
    while (running) {
      const std::uint64_t charged = budget.charged();
      if (charged > mostCharged) mostCharged = charged;
    }
  });
  LeaseMailbox mailbox;
  // Sizes below, at and above the 256 KiB block, the last also above the 2 MiB bound for small
  // holders.
  const std::uint64_t sizes[] = {4 * kib, 10 * kib, 100 * kib, 256 * kib, 1 * mib, 3 * mib};
  std::vector<std::thread> workers;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    workers.emplace_back([&, seed] {
      // Fixed seeds repeat each worker's choices from run to run; how the threads interleave still
      // varies.
      std::minstd_rand random(seed);
      for (int i = 0; i < 2000; ++i) {
        MemoryLease lease = budget.open();
        // The result is ignored on purpose: a lease turned away holds nothing and goes through the
        // same steps.
        lease.tryGrow(sizes[random() % std::size(sizes)]);
        if (random() % 4 == 0) lease.tryGrow(sizes[random() % 3]);
        if (budget.tryCharge(8 * kib)) budget.giveBack(8 * kib);
        // Half are given back on some other thread.
        if (random() % 2 == 0) mailbox.post(std::move(lease));
        // A lease that was not posted closes here on its own thread. One taken from the mailbox
        // closes at the end of this round, often on a thread that did not charge it.
        lease = mailbox.take();
      }
    });
  }
  // Large work that waits its turn among them, and gets it.
  std::thread large([&] {
    for (int i = 0; i < 50; ++i) {
      MemoryLease lease = budget.open();
      std::mutex mutex;
      std::condition_variable decided;
      bool done = false;
      auto wake = [&](bool) {
        std::lock_guard lock(mutex);
        done = true;
        // Notifying under the lock keeps the waiter from leaving wait and destroying decided
        // before this call has finished with it.
        decided.notify_one();
      };
      if (lease.grow(20 * mib, wake) == BudgetLedger::Grant::waiting) {
        std::unique_lock lock(mutex);
        // The predicate covers a wake that ran before the wait began.
        decided.wait(lock, [&done] { return done; });
      }
      // The wake ignores its argument, so this check is what catches a growth that was refused or
      // given up.
      EXPECT_EQ(lease.bytes(), 20 * mib);
    }
  });
  for (std::thread& worker : workers) worker.join();
  large.join();
  // Runs once no worker can post any more, and before the watcher stops, so these closes are
  // watched too.
  mailbox.clear();
  running = false;
  watcher.join();
  EXPECT_LE(mostCharged.load(), budget.total());
  EXPECT_EQ(budget.inUse(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
  MemoryLease whole = budget.open();
  EXPECT_TRUE(whole.tryGrow(budget.capacity())) << "every parked byte can be had back";
}

}  // namespace
}  // namespace lumaro

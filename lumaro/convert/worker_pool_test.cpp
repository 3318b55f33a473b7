// The worker pool runs each index exactly once, for concurrent and nested callers alike.
#include "lumaro/convert/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumaro {
namespace {

TEST(WorkerPool, EachIndexRunsOnce) {
  for (size_t threads : {0, 1, 4}) {
    WorkerPool pool(threads);
    for (size_t count : {0, 1, 2, 7, 1000}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << count << " tasks");
      std::vector<std::atomic<int>> runs(count);
      pool.parallelFor(count, [&](size_t i) { runs[i]++; });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i;
    }
  }
}

TEST(WorkerPool, ConcurrentAndNestedCallers) {
  WorkerPool pool(3);
  constexpr size_t callers = 8, outer = 20, inner = 30;
  std::vector<std::atomic<int>> runs(callers * outer * inner);
  std::vector<std::thread> threads;
  for (size_t c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      pool.parallelFor(outer, [&](size_t o) {
        pool.parallelFor(inner, [&](size_t i) { runs[(c * outer + o) * inner + i]++; });
      });
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "index " << i;
}

// A caller that waits helps with all of its batches first: here the only
// worker is inside the first batch, which cannot end before the second one
// has run, and only the caller is left to run it.
TEST(WorkerPool, WaitingCallerRunsItsLaterBatches) {
  WorkerPool pool(1);
  std::atomic<bool> firstStarted = false, secondRan = false;
  TaskGroup group(pool);
  group.submit(1, [&](size_t) {
    firstStarted = true;
    while (!secondRan) std::this_thread::yield();
  });
  while (!firstStarted) std::this_thread::yield();
  group.submit(1, [&](size_t) { secondRan = true; });
  group.wait();
  EXPECT_TRUE(secondRan);
}

// A task that throws ends neither its worker nor the caller: every index
// still runs once, the caller gets the exception once all have finished, and
// the pool serves the next call as before. With 0 threads the caller runs
// every index itself.
TEST(WorkerPool, TaskExceptionsReachTheCallerAndThePoolLivesOn) {
  for (size_t threads : {0, 1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    WorkerPool pool(threads);
    constexpr size_t count = 64;
    std::vector<std::atomic<int>> runs(count);
    std::string caught;
    try {
      pool.parallelFor(count, [&](size_t i) {
        runs[i]++;
        if (i == 5 || i == 40) throw std::runtime_error("task " + std::to_string(i));
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_TRUE(caught == "task 5" || caught == "task 40") << caught;
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i;

    std::vector<std::atomic<int>> again(count);
    pool.parallelFor(count, [&](size_t i) { again[i]++; });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(again[i].load(), 1) << "index " << i;
  }
}

TEST(WorkerPool, GroupRethrowsOnceAndItsDestructorNever) {
  for (size_t threads : {0, 2}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    WorkerPool pool(threads);
    std::atomic<int> ran = 0;
    auto throwing = [&](size_t) {
      ran++;
      throw std::bad_alloc();
    };
    {
      TaskGroup group(pool);
      group.submit(3, throwing);
      group.submit(2, [&](size_t) { ran++; });
      EXPECT_THROW(group.wait(), std::bad_alloc);
      EXPECT_EQ(ran.load(), 5);
      group.submit(1, [&](size_t) { ran++; });
      EXPECT_NO_THROW(group.wait()) << "the first batches' exception was already handed over";
      EXPECT_EQ(ran.load(), 6);
    }
    {
      // Left without wait(): the destructor joins in, waits and drops the exception.
      TaskGroup group(pool);
      group.submit(4, throwing);
    }
    EXPECT_EQ(ran.load(), 10);
  }
}

// An exception from a nested call is carried out through the outer task too.
TEST(WorkerPool, NestedExceptionsReachTheOuterCaller) {
  WorkerPool pool(3);
  EXPECT_THROW(pool.parallelFor(6,
                                [&](size_t o) {
                                  pool.parallelFor(5, [&](size_t i) {
                                    if (o == 2 && i == 3) throw std::out_of_range("inner");
                                  });
                                }),
               std::out_of_range);
}

}  // namespace
}  // namespace lumaro

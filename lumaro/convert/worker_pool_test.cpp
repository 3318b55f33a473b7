// The worker pool runs each index exactly once, for concurrent and nested callers alike.
#include "lumaro/convert/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace lumaro

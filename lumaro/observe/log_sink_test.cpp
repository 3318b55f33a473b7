/*
 * Runs LogSink with writers that append to a string, covering order, dropping and several posting
 * threads. The writer is called on the sink's thread, so the string is guarded by a mutex while
 * the sink lives. Two tests end the sink's scope first: its destructor writes what is left and
 * joins the thread, after which the string is read without the lock.
 */
#include "lumaro/observe/log_sink.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "lumaro/testing/eventually.h"

namespace lumaro {
namespace {

TEST(LogSink, WritesLinesInOrderEachEndingInALineFeed) {
  std::mutex mutex;
  std::string written;
  {
    LogSink sink(
        [&](std::string_view text) {
          std::lock_guard lock(mutex);
          written += text;
        },
        16);
    for (int i = 0; i < 10; ++i) sink.post("line " + std::to_string(i));
    sink.flush(std::chrono::seconds(10));
    std::lock_guard lock(mutex);
    EXPECT_EQ(written.substr(0, 14), "line 0\nline 1\n");
  }
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(written, expected);
}

TEST(LogSink, AWriterThatFallsBehindLosesLinesCountedAndToldOfLater) {
  std::promise<void> unblock;
  std::shared_future<void> go = unblock.get_future().share();
  std::mutex mutex;
  std::string written;
  std::atomic<int> batches{0};
  LogSink sink(
      [&](std::string_view text) {
        // Only the first batch blocks, which holds the writer thread while the queue fills behind
        // it.
        if (batches++ == 0) go.wait();
        std::lock_guard lock(mutex);
        written += text;
      },
      4);
  sink.post("first");
  // The writer holds "first" and is stuck; four more fill the queue.
  ASSERT_TRUE(testing::eventually([&] { return batches.load() == 1; }));
  for (int i = 0; i < 10; ++i) sink.post("more " + std::to_string(i));
  EXPECT_EQ(sink.dropped(), 6u);
  unblock.set_value();
  sink.flush(std::chrono::seconds(10));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return written.find("lines_dropped") != std::string::npos;
  }));
  std::lock_guard lock(mutex);
  // The batches follow each other directly, so "first" and the four kept lines form one unbroken
  // run.
  EXPECT_NE(written.find("first\nmore 0\nmore 1\nmore 2\nmore 3\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("more 4"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("event":"lines_dropped","lines":6})"), std::string::npos) << written;
}

TEST(LogSink, ThreadsOnLanesOfTheirOwnLoseNothingAndKeepTheirOrder) {
  constexpr int threads = 4;
  constexpr int perThread = 2000;
  std::mutex mutex;
  std::string written;
  {
    LogSink sink(
        [&](std::string_view text) {
          std::lock_guard lock(mutex);
          written += text;
        },
        perThread, threads);
    std::vector<std::thread> posting;
    for (int t = 0; t < threads; ++t) {
      posting.emplace_back([&sink, t] {
        for (int i = 0; i < perThread; ++i) {
          sink.post(std::to_string(t) + ":" + std::to_string(i), static_cast<std::size_t>(t));
        }
      });
    }
    for (std::thread& thread : posting) thread.join();
    EXPECT_EQ(sink.dropped(), 0u);
  }
  std::vector<int> next(threads, 0);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < written.size();) {
    const std::size_t end = written.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = written.substr(at, end - at);
    const int thread = std::stoi(line.substr(0, line.find(':')));
    // Lanes may interleave, but each thread's numbers must rise by one from 0; a gap, repeat or
    // swap fails here.
    EXPECT_EQ(std::stoi(line.substr(line.find(':') + 1)), next[thread]++) << line;
    ++lines;
    at = end + 1;
  }
  // Catches lines missing from a thread's end, which the order check cannot see: 4 times 2000
  // makes 8000.
  EXPECT_EQ(lines, static_cast<std::size_t>(threads * perThread));
}

}  // namespace
}  // namespace lumaro

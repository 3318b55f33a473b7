#include "lumaro/observe/log_sink.h"

#include <gtest/gtest.h>

#include <future>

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
  EXPECT_NE(written.find("first\nmore 0\nmore 1\nmore 2\nmore 3\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("more 4"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("event":"lines_dropped","lines":6})"), std::string::npos) << written;
}

}  // namespace
}  // namespace lumaro

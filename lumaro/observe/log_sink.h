// Where log lines go: a bounded queue that a thread of its own drains to the
// writer (standard error unless a test injects its own), so that a request
// never waits for the log. A line that finds the queue full is dropped and
// counted; once the writer has caught up it writes a line saying how many.
//
// The writer wakes every limits::logFlushInterval, or at once when the queue
// is half full or a flush is asked for, so that a busy service pays neither
// a wake-up nor a write per line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumaro {

// Takes a batch of whole lines, each ending in a line feed.
using LogWriter = std::function<void(std::string_view)>;

// Writes to descriptor 2, retrying short writes; what cannot be written is lost.
void writeToStandardError(std::string_view text);

class LogSink {
 public:
  LogSink(LogWriter writer, std::size_t capacity);
  // Writes what is queued, then ends the writer thread.
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Queues line (without its line feed); never waits for the writer.
  void post(std::string line);
  // Waits until every line posted so far has been written, at most bound.
  void flush(std::chrono::milliseconds bound);
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run();

  LogWriter writer_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::vector<std::string> queue_;
  std::uint64_t posted_ = 0;   // lines queued in all, under mutex_
  std::uint64_t flushed_ = 0;  // of those, written or lost, under mutex_
  bool stopping_ = false;
  bool flushWanted_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace lumaro

// Where log lines go: bounded queues, one for each I/O thread, that a thread
// of its own drains to the writer (standard error unless a test injects its
// own), so that a request never waits for the log and the I/O threads never
// wait for each other. A line that finds its queue full is dropped and
// counted; once the writer has caught up it writes a line saying how many.
//
// The writer wakes every limits::logFlushInterval, or at once when a queue
// is half full or a flush is asked for, so that a busy service pays neither
// a wake-up nor a write per line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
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
  // lanes queues of capacity lines each.
  LogSink(LogWriter writer, std::size_t capacity, std::size_t lanes = 1);
  // Writes what is queued, then ends the writer thread.
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Queues line (without its line feed) on lane (modulo the lanes); never
  // waits for the writer. Lines of one lane are written in order.
  void post(std::string line, std::size_t lane = 0);
  // Waits until every line posted so far has been written, at most bound.
  void flush(std::chrono::milliseconds bound);
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Lane {
    std::mutex Mutex;
    std::vector<std::string> Lines;
    std::uint64_t Posted = 0;  // in all, under Mutex
  };

  void run();
  void wake();
  // Takes every lane's lines into batch; returns how many.
  std::size_t collect(std::vector<std::string>& batch);

  LogWriter writer_;
  std::size_t capacity_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::mutex mutex_;  // for the writer's waits and what follows
  std::condition_variable wake_;
  std::condition_variable written_;
  std::uint64_t flushed_ = 0;  // lines written or lost, under mutex_
  bool stopping_ = false;
  bool wakeWanted_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace lumaro

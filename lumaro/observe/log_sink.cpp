#include "lumaro/observe/log_sink.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lumaro/limits.h"
#include "lumaro/observe/log_line.h"

namespace lumaro {

void writeToStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

LogSink::LogSink(LogWriter writer, std::size_t capacity)
    : writer_(std::move(writer)), capacity_(capacity) {
  queue_.reserve(capacity_);
  thread_ = std::thread([this] { run(); });
}

LogSink::~LogSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LogSink::post(std::string line) {
  bool halfFull = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(line));
    ++posted_;
    halfFull = queue_.size() == capacity_ / 2 + 1;
  }
  if (halfFull) wake_.notify_one();
}

void LogSink::flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = posted_;
  flushWanted_ = true;
  wake_.notify_one();
  written_.wait_for(lock, bound, [&] { return flushed_ >= target; });
}

void LogSink::run() {
  std::vector<std::string> batch;
  batch.reserve(capacity_);
  std::string text;
  std::uint64_t reported = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, limits::logFlushInterval, [&] {
        return stopping_ || flushWanted_ || queue_.size() > capacity_ / 2;
      });
      flushWanted_ = false;
      if (queue_.empty() && stopping_) return;
      batch.swap(queue_);
    }
    if (batch.empty() && dropped_.load(std::memory_order_relaxed) == reported) {
      written_.notify_all();
      continue;
    }
    // One write for the whole batch: the writer falls behind less often.
    text.clear();
    for (const std::string& line : batch) {
      text += line;
      text += '\n';
    }
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped > reported) {
      text += formatEventLine(std::chrono::system_clock::now(), "lines_dropped",
                              {{"lines", std::to_string(dropped - reported)}});
      text += '\n';
      reported = dropped;
    }
    try {
      writer_(text);
    } catch (...) {
      // A writer that fails loses this batch; the service goes on.
    }
    const std::size_t count = batch.size();
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      flushed_ += count;
    }
    written_.notify_all();
  }
}

}  // namespace lumaro

/*
 * Carries log lines from posting threads to a writer thread through bounded lanes. post touches
 * its lane's mutex, and takes mutex_ only for the occasional wake; run collects all lanes, joins
 * the lines into one text and calls the writer with no lock held. A lane's mutex and mutex_ are
 * never held together, so they cannot deadlock. flush compares the lines accepted with the lines
 * the writer thread has finished with.
 */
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

LogSink::LogSink(LogWriter writer, std::size_t capacity, std::size_t lanes)
    : writer_(std::move(writer)), capacity_(capacity) {
  // At least one lane, because post takes the lane number modulo their count.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, lanes); ++i) {
    lanes_.push_back(std::make_unique<Lane>());
    lanes_.back()->Lines.reserve(capacity_);
  }
  // Started last, since run reads lanes_ without a lock.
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

void LogSink::post(std::string line, std::size_t lane) {
  Lane& queue = *lanes_[lane % lanes_.size()];
  bool halfFull = false;
  {
    std::lock_guard lock(queue.Mutex);
    if (queue.Lines.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue.Lines.push_back(std::move(line));
    ++queue.Posted;
    // Equality, not >=, so a filling lane wakes the writer once rather than on every line: with
    // capacity 4, at the third.
    halfFull = queue.Lines.size() == capacity_ / 2 + 1;
  }
  if (halfFull) wake();
}

void LogSink::wake() {
  {
    std::lock_guard lock(mutex_);
    wakeWanted_ = true;
  }
  wake_.notify_one();
}

void LogSink::flush(std::chrono::milliseconds bound) {
  std::uint64_t target = 0;
  for (const auto& lane : lanes_) {
    std::lock_guard lock(lane->Mutex);
    // Dropped lines are not in Posted, so flush does not wait for them.
    target += lane->Posted;
  }
  wake();
  std::unique_lock lock(mutex_);
  written_.wait_for(lock, bound, [&] { return flushed_ >= target; });
}

std::size_t LogSink::collect(std::vector<std::string>& batch) {
  std::size_t count = 0;
  for (const auto& lane : lanes_) {
    std::vector<std::string> taken;
    {
      std::lock_guard lock(lane->Mutex);
      if (lane->Lines.empty()) continue;
      // The swap keeps the lock short; the strings are moved into the batch after it is released.
      taken.swap(lane->Lines);
      lane->Lines.reserve(capacity_ / 4);
    }
    count += taken.size();
    for (std::string& line : taken) batch.push_back(std::move(line));
  }
  return count;
}

void LogSink::run() {
  std::vector<std::string> batch;
  std::string text;
  std::uint64_t reported = 0;
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, limits::logFlushInterval, [&] { return stopping_ || wakeWanted_; });
      // Cleared before collecting, so a wake that arrives during the write causes another pass.
      wakeWanted_ = false;
      stopping = stopping_;
    }
    batch.clear();
    const std::size_t count = collect(batch);
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (count > 0 || dropped > reported) {
      // One write for the whole batch: the writer falls behind less often.
      text.clear();
      for (const std::string& line : batch) {
        text += line;
        text += '\n';
      }
      if (dropped > reported) {
        text += formatEventLine(std::chrono::system_clock::now(), "lines_dropped",
                                {{"lines", std::to_string(dropped - reported)}});
        text += '\n';
        // Advanced before the write, so a drop notice lost with a failing writer is not repeated.
        reported = dropped;
      }
      try {
        writer_(text);
      } catch (...) {
        // A writer that fails loses this batch; the service goes on.
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Counted even when the writer threw, or flush would wait out its whole bound.
      flushed_ += count;
    }
    written_.notify_all();
    // Ends only after a pass that found nothing, so lines queued before the stop are written
    // first.
    if (stopping && count == 0) return;
  }
}

}  // namespace lumaro

// Small interfaces over the process's streams, clock and sleeping, so that the
// crawl loop can be driven by tests without real time or real terminals.
#pragma once

#include <chrono>
#include <ctime>
#include <string_view>

namespace tessik {

// Receives whole lines of text. Write errors are the sink's own business:
// callers never hear of them.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void write(std::string_view text) = 0;
};

// Writes each text to a file descriptor with one write call (continued only
// if the system takes part of it), so lines from two streams sharing a
// terminal never interleave mid-line. Errors are ignored.
class FdSink final : public TextSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view text) override;

 private:
  int fd_;
};

// Gives the current local time broken down, for log stamps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::tm localNow() = 0;
};

class LocalClock final : public Clock {
 public:
  std::tm localNow() override;
};

// Waits between repeated attempts.
class Pauser {
 public:
  virtual ~Pauser() = default;
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

class SleepingPauser final : public Pauser {
 public:
  void pause(std::chrono::milliseconds duration) override;
};

}  // namespace tessik

// Small interfaces over the process's streams, clock, sleeping and stop
// signals, so that the crawl loop can be driven by tests without real time,
// real terminals or real signals.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <string_view>

#include "tessik/result.h"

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

// Whether someone has asked the crawl to end. Once asked, it stays asked.
class StopRequest {
 public:
  virtual ~StopRequest() = default;
  virtual bool requested() const = 0;
};

// Catches SIGINT and SIGTERM so that the crawl can end between two pages
// instead of wherever the signal strikes. A signal that the process was
// started with ignored (a background job of a shell script) stays ignored.
// The pause it offers ends early once a stop signal has arrived. Only one
// may exist at a time: the handler is process-wide.
class SignalStop final : public StopRequest, public Pauser {
 public:
  // Installs the handlers. Errors when another SignalStop exists or the
  // system refuses the pipe or the handlers.
  static Result<std::unique_ptr<SignalStop>> install();
  // Puts the handlers that were there before back.
  ~SignalStop() override;
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  bool requested() const override;
  // The first stop signal that arrived, or 0.
  int caughtSignal() const;
  // Waits for duration, or less if a stop signal arrives first or has
  // arrived already.
  void pause(std::chrono::milliseconds duration) override;
  // When a stop signal was caught, ends the process by that signal, as it
  // would have ended without the handler, so that whoever started it sees
  // an interrupted run. Returns only when none was caught.
  void endProcessIfCaught();

 private:
  SignalStop() = default;
};

}  // namespace tessik

// What one client connection tells the service's metrics and log.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "lumaro/answer.h"  // and Cause, with the answer's trace

namespace lumaro {

class RequestObserver;

// The connection's side of the RequestObserver: when its request began, the
// client's address and the upstream's host for the line, the in-flight
// gauge. With no observer (tests that count nothing) every call does
// nothing. Used on the connection's thread only.
class SessionObservation {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SessionObservation(RequestObserver* observer) : observer_(observer) {}

  // Whether lines are written at all: only then is the client's address
  // looked up (once, while the socket is surely open) and the host kept.
  bool logging() const;
  void knowClient(std::string address) { client_ = std::move(address); }
  void requestStarted() { requestStarted_ = Clock::now(); }
  // The request is handled: its fetch counts in flight, and url's host goes
  // in the answer's line.
  void handlingStarted(std::string_view url);
  void handlingEnded();
  // The body stalled past its deadline: the answer that follows cannot be
  // sent, and its line says why.
  void deadlinePassed() { deadlinePassed_ = true; }
  // A connection that ended without an answer.
  void ended(Cause cause);
  // answer was written, sent bytes of it; timedOut when the write stalled
  // past its deadline.
  void answered(Answer& answer, std::size_t sent, bool timedOut);

 private:
  void countInFlight(int by);

  RequestObserver* observer_;
  std::string client_;        // the client's address for the log, once looked up
  std::string upstreamHost_;  // the handled request's, for the log
  Clock::time_point requestStarted_;  // its first byte, or its head's first parse
  bool deadlinePassed_ = false;
};

}  // namespace lumaro

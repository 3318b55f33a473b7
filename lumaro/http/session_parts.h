// What one client connection is given to work with, and how long its client
// may take: shared by the session template and the TCP entry point.
#pragma once

#include <chrono>
#include <cstdint>

#include "lumaro/conversion_threads.h"
#include "lumaro/fetch/fetch.h"
#include "lumaro/http/departure_watch.h"
#include "lumaro/http/session_registry.h"
#include "lumaro/limits.h"
#include "lumaro/memory_budget.h"

namespace lumaro {

class RequestObserver;

// How long a client connection may take, after the limits of the same names
// in lumaro/limits.h; tests shorten them.
struct ClientDeadlines {
  // For the whole request head, from its first byte.
  std::chrono::milliseconds Head = limits::headTimeout;
  // Between two reads of the body that bring bytes.
  std::chrono::milliseconds BodyStall = limits::bodyStallTimeout;
  // Between two writes of the answer that move bytes.
  std::chrono::milliseconds SendStall = limits::sendStallTimeout;
  // An answer that holds a large charge and moves less than SlowAnswerFloor
  // bytes a second over SlowAnswerWindow is cut while large work waits.
  std::chrono::milliseconds SlowAnswerWindow = limits::slowAnswerWindow;
  std::uint64_t SlowAnswerFloor = limits::slowAnswerFloorBytesPerSecond;
  // For the first byte of a request, on a new or a kept-alive connection;
  // kept by the shard's IdleSweep, up to an eighth late.
  std::chrono::milliseconds Idle = limits::idleTimeout;
};

// What a connection uses: the fetch seam of its I/O thread (the client shard,
// or a fake in tests), the connection registry of that thread, the
// conversion threads and the memory budget that all connections share, and
// its deadlines.
struct SessionParts {
  Fetch& FetchSeam;
  SessionRegistry& Registry;
  ConversionThreads& Converters;
  MemoryBudget& Budget;
  ClientDeadlines Deadlines = {};
  // Told of every answer written; none in tests that need no counting.
  RequestObserver* Observer = nullptr;
  // Says when a request's client is to be watched for leaving; without it
  // (tests, the fuzz target), from the start of its handling.
  DepartureWatch* Departures = nullptr;
};

}  // namespace lumaro

// One client connection: reads requests in turn, routes them and writes answers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "lumaro/conversion_threads.h"
#include "lumaro/fetch/fetch.h"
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
  // For the first byte of a request, on a new or a kept-alive connection.
  std::chrono::milliseconds Idle = limits::idleTimeout;
};

// What a connection uses: the client shard and the connection registry of its
// I/O thread, the conversion threads and the memory budget that all
// connections share, and its deadlines.
struct SessionParts {
  Fetch& Fetcher;
  SessionRegistry& Registry;
  ConversionThreads& Converters;
  MemoryBudget& Budget;
  ClientDeadlines Deadlines = {};
  // Told of every answer written; none in tests that need no counting.
  RequestObserver* Observer = nullptr;
};

// Serves socket until the client closes it, a deadline passes or an answer
// must end it. The socket's io_context must be run by one thread, the same
// one that runs the fetcher shard and owns the registry. Requests on one
// connection are answered in order. The connection is in the registry from
// its start until it is closed, or, when its client leaves while a fetch
// runs, until that fetch ends; one that starts while the registry drains is
// closed at once.
void startSession(boost::asio::ip::tcp::socket socket, SessionParts parts);

}  // namespace lumaro

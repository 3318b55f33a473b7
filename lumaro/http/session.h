// One client connection: reads requests in turn, routes them and writes answers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <unordered_set>

#include "lumaro/conversion_threads.h"
#include "lumaro/fetch/fetch.h"
#include "lumaro/memory_budget.h"

namespace lumaro {

// A connection as a graceful stop sees it.
class LiveConnection {
 public:
  // Closes the connection now when it waits for a next request of which no
  // byte has arrived; otherwise it closes after its current answer, which
  // says "Connection: close".
  virtual void closeAfterAnswer() = 0;

 protected:
  ~LiveConnection() = default;
};

// The live connections of one I/O thread. Used only on that thread, so it
// needs no lock.
class SessionRegistry {
 public:
  void add(LiveConnection* connection);
  // Tells whoever waits for the drain when this was the last connection.
  void remove(LiveConnection* connection);
  // Removes without telling anyone: for a server being torn down.
  void forget(LiveConnection* connection);
  bool draining() const { return draining_; }
  // Asks every connection to close after its answer; whenEmpty runs once, on
  // this thread, as soon as none is left (at once when there is none).
  void drain(std::function<void()> whenEmpty);

 private:
  void notifyIfEmpty();

  std::unordered_set<LiveConnection*> live_;
  bool draining_ = false;
  std::function<void()> whenEmpty_;
};

// What a connection uses: the client shard and the connection registry of its
// I/O thread, and the conversion threads and the memory budget of
// conversions that all connections share.
struct SessionParts {
  Fetch& fetcher;
  SessionRegistry& registry;
  ConversionThreads& converters;
  MemoryBudget& budget;
};

// Serves socket until the client closes it or an answer must end it. The
// socket's io_context must be run by one thread, the same one that runs the
// fetcher shard and owns the registry. Requests on one connection are
// answered in order. The connection is in the registry from its start until
// it is closed; one that starts while the registry drains is closed at once.
void startSession(boost::asio::ip::tcp::socket socket, SessionParts parts);

}  // namespace lumaro

// The live client connections of one I/O thread, by what each is doing: the
// graceful stop asks them all to close, and a shortage of descriptors closes
// the idle ones first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <vector>

namespace lumaro {

// A connection as the registry sees it.
class LiveConnection {
 public:
  // Closes the connection now when it waits for a next request of which no
  // byte has arrived; otherwise it closes after its current answer, which
  // says "Connection: close".
  virtual void closeAfterAnswer() = 0;
  // Closes the connection now, to give its descriptor back. Only ever asked
  // of an idle one.
  virtual void closeIdle() = 0;
  // Closes the connection now: it has waited for a next request for longer
  // than its deadline. Only ever asked of an idle one.
  virtual void idleTimedOut() = 0;
  // Tells the fetch of a client that has left that nobody waits for it.
  // Only ever asked of a departed one.
  virtual void abandonFetch() = 0;

 protected:
  ~LiveConnection() = default;

 private:
  friend class SessionRegistry;
  enum class Standing { busy, idle, departed, abandoned };
  static constexpr std::size_t standings = 4;
  Standing standing_ = Standing::busy;
  std::chrono::steady_clock::time_point since_;  // idle since, or its fetch's start
  std::list<LiveConnection*>::iterator place_;
};

// The live connections of one I/O thread. Used only on that thread, so it
// needs no lock; other threads post to it.
//
// Every connection that was added and not removed stands in exactly one of
// four lists: busy (reading a request, handling it, answering), idle
// (waiting for a next request of which no byte has arrived), departed (its
// client left while its fetch runs; its socket is closed) and abandoned
// (departed, and its fetch told so). Each list keeps the order in which the
// shedding takes from it: idle by the time it became idle, departed by the
// start of its fetch. Moving between lists allocates nothing.
class SessionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  SessionRegistry() = default;
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // A new connection; it stands as busy.
  void add(LiveConnection* connection);
  // Tells whoever waits for the drain when this was the last connection.
  void remove(LiveConnection* connection);
  // Removes without telling anyone: for a server being torn down.
  void forget(LiveConnection* connection);

  void markBusy(LiveConnection* connection);
  // The connection waits for a next request; no byte of it has arrived.
  void markIdle(LiveConnection* connection, Clock::time_point now = Clock::now());
  // The client left while the fetch that started at fetchStarted runs.
  void markDeparted(LiveConnection* connection, Clock::time_point fetchStarted);

  // Closes up to count idle connections that have been idle since before
  // idleBefore, the longest-idle first; returns how many it closed.
  std::size_t closeIdle(std::size_t count, Clock::time_point idleBefore = Clock::time_point::max());
  // Ends, the longest-idle first, every idle connection that has been idle
  // since before idleBefore, as past its deadline; returns how many.
  std::size_t endIdleBefore(Clock::time_point idleBefore);
  // Since when the up to count longest-idle connections have been idle, the
  // longest first: what the shedding weighs against silent fetches.
  std::vector<Clock::time_point> idleSince(std::size_t count) const;
  // Abandons up to count fetches of departed clients, the oldest fetch
  // first; returns how many. An abandoned fetch is never counted again.
  std::size_t abandonDeparted(std::size_t count);

  // Connections that still have a client: busy and idle ones.
  std::size_t withClient() const;
  std::size_t departed() const;
  // Of withClient(), those waiting for a next request.
  std::size_t idle() const { return lists_[static_cast<std::size_t>(Standing::idle)].size(); }
  // Departed connections whose fetch has not been abandoned yet.
  std::size_t abandonable() const;

  // The server is being torn down, with no thread running: connections
  // destroyed from now on leave quietly and touch nothing else.
  void tearDown() { tornDown_ = true; }
  bool tornDown() const { return tornDown_; }

  bool draining() const { return draining_; }
  // Asks every connection that has a client to close after its answer;
  // whenEmpty runs once, on this thread, as soon as none is left (at once
  // when there is none). Fetches of departed clients are not waited for:
  // nobody waits for their answer.
  void drain(std::function<void()> whenEmpty);

 private:
  using Standing = LiveConnection::Standing;
  std::list<LiveConnection*>& listOf(Standing standing) {
    return lists_[static_cast<std::size_t>(standing)];
  }
  // Moves connection to standing, before position in that list.
  void move(LiveConnection* connection, Standing standing,
            std::list<LiveConnection*>::iterator position);
  void notifyIfEmpty();
  // The up to count longest-idle connections idle since before idleBefore.
  std::vector<LiveConnection*> longestIdle(std::size_t count, Clock::time_point idleBefore);

  std::list<LiveConnection*> lists_[LiveConnection::standings];
  bool draining_ = false;
  bool tornDown_ = false;
  std::function<void()> whenEmpty_;
};

}  // namespace lumaro

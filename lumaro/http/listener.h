// The service's listener: accepts clients and deals them to the I/O threads
// in turn, pausing while descriptors are short.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "lumaro/http/io_shard.h"
#include "lumaro/http/shed_plan.h"
#include "lumaro/result.h"

namespace lumaro {

// The lowest descriptor number at which an accepted socket starts the
// shedding, or 0 for none: the limit on descriptors (RLIMIT_NOFILE) less the
// reserve (limits::descriptorReserve, or a share of a small limit). Accept
// hands out the lowest free number, so a socket numbered n means that at
// least n descriptors are in use.
int sheddingThreshold();

// The accept loop, in one of five states:
//
//   idle            not accepting yet (before start()). Where it begins.
//   accepting       one accept is pending.
//   pausedForRetry  an accept failed (or a round left no room); the retry
//                   timer runs, and accepting resumes when it fires.
//   pausedForRound  an accept found descriptors short or took one within the
//                   reserve; the listener asked for a round (NeedRoom) and
//                   waits for its end (resume).
//   closed          the listener is closed and its timer cancelled. Final.
//
// Moves: idle → accepting (start); accepting → pausedForRetry |
// pausedForRound | accepting (an accept completed); pausedForRetry →
// accepting; pausedForRound → accepting | pausedForRetry (resume); any →
// closed (close).
//
// Invariant: while accepting or paused, exactly one of an accept, the retry timer and
// a round is pending, so a client is never accepted while a round runs, and
// at most one round is asked for at a time. Used only on the first shard's
// thread.
class Listener {
 public:
  enum class State { idle, accepting, pausedForRetry, pausedForRound, closed };
  // Hands one accepted client to the shard it was dealt to.
  using Serve = std::function<void(boost::asio::ip::tcp::socket, IoShard&)>;
  // Asks for a shedding round; its end is told to resume().
  using NeedRoom = std::function<void()>;

  // Every socket and timer is on the first shard's io_context. threshold:
  // sheddingThreshold().
  Listener(IoShards& shards, int threshold, Serve serve, NeedRoom needRoom);

  // Listens on address:port (an empty address: IPv6 and IPv4 alike); the
  // kernel queues clients until start(). The cause alone is wrapped in "listen: ", so that a
  // caller can say it in words of its own.
  Status open(const std::string& address, unsigned short port);
  unsigned short port() const { return port_; }
  // idle: starts accepting.
  void start();
  // pausedForRound: a round ended; accepting resumes as it decided.
  void resume(const RoundEnd& end);
  void close();
  State state() const { return state_; }

 private:
  void accept();
  void onAccepted(IoShard& shard, boost::system::error_code ec,
                  boost::asio::ip::tcp::socket socket);
  void acceptLater();
  void pauseForRound();

  IoShards& shards_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  Serve serve_;
  NeedRoom needRoom_;
  AcceptCount admissions_;
  std::size_t nextShard_ = 0;
  unsigned short port_ = 0;
  State state_ = State::idle;
};

}  // namespace lumaro

// Upstream connections kept open between requests, per host and port.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumaro {

// Upstream connections kept open between requests, per key (host and port,
// as "host:port"), for one io_context: a pool of idle sockets.
//
// A connection given to the pool is idle until it leaves it, in one of two
// ways: taken (handed back to a caller, the most recently given first for
// its key) or closed (its peer closed it or sent bytes while it idled, it
// idled for idleLifetime, it was the longest idle when the pool was full, or
// closeIdle chose it). Either way it leaves the pool at once, never later.
//
// Invariants: an idle connection is either fresh (given less than
// limits::idleWatchDelay ago, nothing pending on it) or watched (exactly one
// one-byte read pending: an idle connection owes its peer nothing, so any
// readiness means the peer closed it or misbehaved, and the watch closes
// it). Under load a connection comes back for its next request within
// microseconds; watching it at once would cost a receive that finds nothing
// on every request, so a connection is watched only once it has idled that
// long; bytes that an upstream sends unasked in that time reach only the
// next request to that same host and port, read as its answer's start, as
// if that upstream had answered it so. A watch's completion after its
// connection left the pool is dropped
// (each connection has a serial). size() <= maxIdle. Two timers serve the
// pool: one armed while fresh connections wait to be watched, one for the
// oldest's end; arming either costs nothing per request.
//
// A close that has happened but that the io_context has not yet reported
// may still be handed out; the caller's first write or read then fails, as
// with any connection, and a request that cannot have been answered yet may
// be retried once on a fresh one.
//
// Not thread-safe: every call on ioc's thread. While connections idle, their
// watches and the timer are work that keeps ioc.run() from returning.
class IdleConnections {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // The service passes 100 and 90 s, the fetch settings of libcurl's pool.
  IdleConnections(boost::asio::io_context& ioc, std::size_t maxIdle,
                  std::chrono::seconds idleLifetime);
  IdleConnections(boost::asio::io_context& ioc, std::size_t maxIdle,
                  std::chrono::milliseconds idleLifetime);
  // Closes every idle connection.
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // The most recently given connection for key, or empty. Costs no system
  // call: a watch, if it has one yet, is cancelled in user space. A fresh
  // connection's close may not have been seen yet.
  std::optional<Socket> take(const std::string& key);
  // Keeps socket for reuse under key; beyond maxIdle in all, the longest
  // idle is closed. A socket that is not open, or that cannot be watched, is
  // closed instead of kept. Costs no system call; a connection that stays
  // idle costs one later, its watch's first try of its read.
  void give(const std::string& key, Socket socket);
  // Closes up to count idle connections, the longest idle first, for when
  // descriptors run short. Returns how many it closed.
  std::size_t closeIdle(std::size_t count);
  std::size_t size() const { return idle_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::string Key;
    Socket Connection;
    Clock::time_point Since;
    std::uint64_t Serial = 0;
    bool Watched = false;
  };
  using Position = std::list<Idle>::iterator;

  void watch(Position idle);
  void onReadable(std::uint64_t serial, const boost::system::error_code& error);
  void armWatchTimer();
  void watchTheSettled();
  void armTimer();
  void onTimer();
  // Takes idle out of every index; returns its socket.
  Socket remove(Position idle);
  void close(Position idle);

  std::size_t maxIdle_;
  std::chrono::milliseconds lifetime_;
  boost::asio::steady_timer timer_;
  bool timerArmed_ = false;
  boost::asio::steady_timer watchTimer_;
  bool watchTimerArmed_ = false;
  std::list<Idle> idle_;  // the longest idle first
  // Nodes of connections that left, kept for the next give (at most
  // maxIdle); their sockets are empty.
  std::list<Idle> spare_;
  // Per key, its connections in the order given (the most recent last). A
  // key may stay with none while there are at most maxIdle keys.
  std::unordered_map<std::string, std::vector<Position>> byKey_;
  // The watched connections, for their watch's completion.
  std::unordered_map<std::uint64_t, Position> bySerial_;
  std::uint64_t nextSerial_ = 1;
  // Where the watches' one-byte reads land; what an idle peer sends is
  // never used.
  std::array<char, 1> discard_{};
  // Lets completions find out that the pool has gone.
  std::shared_ptr<IdleConnections*> self_ = std::make_shared<IdleConnections*>(this);
};

}  // namespace lumaro

// Ends the connections of one I/O thread that have waited too long for a
// next request.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "lumaro/http/session_registry.h"

namespace lumaro {

// One periodic look at the registry's idle connections, the longest-idle
// first, ends those idle for longer than the deadline: so a connection may
// wait up to one interval beyond it. A timer armed for every wait and
// cancelled when the request came cost each request a turn of the
// io_context; this costs a shard one wake an interval. Used on the
// io_context's thread only; declared after the io_context, before which it
// goes.
class IdleSweep {
 public:
  IdleSweep(boost::asio::io_context& ioc, SessionRegistry& registry) : timer_(ioc), registry_(registry) {}
  IdleSweep(const IdleSweep&) = delete;
  IdleSweep& operator=(const IdleSweep&) = delete;

  // Looks every interval(idle) from now on.
  void start(std::chrono::milliseconds idle);
  // An eighth of the deadline, so that it is kept within an eighth, between
  // 10 ms and 1 s.
  static std::chrono::milliseconds interval(std::chrono::milliseconds idle);

 private:
  void arm();

  boost::asio::steady_timer timer_;
  SessionRegistry& registry_;
  std::chrono::milliseconds idle_{0};
  std::chrono::milliseconds interval_{0};
};

}  // namespace lumaro

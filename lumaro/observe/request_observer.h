// What a connection tells once it has written an answer: counted always,
// logged as the level says. One per I/O thread, used only on it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "lumaro/answer.h"
#include "lumaro/observe/log_sink.h"
#include "lumaro/observe/metrics.h"
#include "lumaro/settings/settings.h"

namespace lumaro {

// A client's address as a log line shows it: an IPv4 client of a dual-stack
// listener as plain IPv4.
std::string addressForLog(const boost::asio::ip::address& address);

class RequestObserver {
 public:
  // log may be null when level is off; lane is this thread's queue in it.
  RequestObserver(ShardMetrics& metrics, LogSink* log, LogLevel level, std::size_t lane)
      : metrics_(metrics), log_(log), level_(log ? level : LogLevel::off), lane_(lane) {}

  bool logging() const { return level_ != LogLevel::off; }

  // Whether an answer of this status gets a log line; the connection looks
  // up the client's address only then.
  bool logs(unsigned status) const {
    return level_ == LogLevel::access || (level_ == LogLevel::error && status >= 400);
  }

  // answer was written, sentBytes of it, requestTime after the request's
  // first byte; client is empty unless logs(answer.StatusCode).
  void answered(const Answer& answer, std::uint64_t sentBytes, std::chrono::nanoseconds requestTime,
                std::string_view client);

  // A connection that ended without an answer for this cause (a client
  // deadline, the shedding): counted, and a line at either level.
  void connectionEnded(Cause cause, std::string_view client);

  ShardMetrics& metrics() { return metrics_; }

 private:
  ShardMetrics& metrics_;
  LogSink* log_;
  LogLevel level_;
  std::size_t lane_;
};

}  // namespace lumaro

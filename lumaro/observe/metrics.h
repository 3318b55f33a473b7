// The service's counters, kept per I/O thread so that counting takes no
// lock: each shard's thread is the only writer of its ShardMetrics (relaxed
// atomics), and a scrape sums the shards.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/cause.h"
#include "lumaro/request_trace.h"

namespace lumaro {

// What a request came to, as the requests_total metric names it: a picture
// relayed or converted, a redirect, or each error answer's text.
enum class Outcome : std::uint8_t {
  relay,
  png,
  redirect,
  invalidRequest,
  fetchFailed,
  non200,
  readFailed,
  decodeFailed,
  encodeFailed,
  notFound,
  badRequest,
  bodyTooLarge,
  headTooLarge,
  unavailable,
  internalError,
  other,
};
inline constexpr std::size_t outcomeCount = static_cast<std::size_t>(Outcome::other) + 1;
inline constexpr std::size_t kindCount = 4;  // AnswerKind's values

// The outcome of an answer of status with body, built as trace says.
Outcome outcomeOf(unsigned status, std::string_view body, AnswerKind kind);
// "relay", "png", "redirect", or the error answer's text.
std::string_view outcomeName(Outcome outcome);

// Upper bounds of the duration buckets: requests run from a few milliseconds
// (a small relay on a LAN) to the 30 s connect bound and beyond.
inline constexpr std::array<double, 15> durationBuckets{
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

struct Histogram {
  std::array<std::atomic<std::uint64_t>, durationBuckets.size() + 1> Buckets{};  // last: +Inf
  std::atomic<std::uint64_t> Nanoseconds{0};
  void observe(std::chrono::nanoseconds time);
};

struct ShardMetrics {
  std::array<std::atomic<std::uint64_t>, outcomeCount> Requests{};
  std::array<std::atomic<std::uint64_t>, causeCount> Failures{};
  std::array<Histogram, kindCount> RequestSeconds;
  std::array<Histogram, kindCount> FetchSeconds;
  std::array<Histogram, kindCount> ConvertSeconds;
  std::atomic<std::uint64_t> BytesRelayed{0};
  std::atomic<std::uint64_t> BytesSent{0};
  std::atomic<std::uint64_t> ConnectionsShed{0};
  std::atomic<std::uint64_t> FetchesAbandoned{0};
  // Handed to the handler and not answered yet.
  std::atomic<std::int64_t> InFlight{0};
  // Published by the shard every limits::connectionGaugeInterval.
  std::atomic<std::uint64_t> Busy{0};
  std::atomic<std::uint64_t> Idle{0};
  std::atomic<std::uint64_t> Departed{0};

  // Counts one written answer.
  void answered(Outcome outcome, const RequestTrace& trace, std::uint64_t sentBytes,
                std::uint64_t relayedBytes, std::chrono::nanoseconds requestTime);
};

// Adds one to a counter that only its shard's thread writes.
inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// What a scrape reads besides the shards.
struct ScrapeGauges {
  std::uint64_t BudgetCapacity = 0;  // all that may be held at once
  std::uint64_t BudgetLargest = 0;   // the most one download or conversion may hold
  std::uint64_t BudgetHeld = 0;
  std::uint64_t BudgetWaiting = 0;
  std::uint64_t LogLinesDropped = 0;
  double CpuSeconds = 0;
  std::uint64_t ResidentBytes = 0;
  std::uint64_t OpenFds = 0;
  std::uint64_t MaxFds = 0;
  double StartTimeSeconds = 0;
};

// The Prometheus text format (0.0.4) of the shards' sums and the gauges.
std::string renderMetrics(const std::vector<const ShardMetrics*>& shards,
                          const ScrapeGauges& gauges);

}  // namespace lumaro

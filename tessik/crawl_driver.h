// The crawl loop: pages through the listing from 0 to the limit, writes each
// page's primes, reports progress, retries failed pages and ends early when
// asked to.
#pragma once

#include <chrono>
#include <cstdint>

#include "tessik/log_line.h"
#include "tessik/page_source.h"
#include "tessik/prime_writer.h"
#include "tessik/system_seams.h"

namespace tessik {

// Pages are requested only while the start value is below this.
inline constexpr std::int64_t maxPrimes = 1000000;

// How often and how patiently one start value is tried again.
struct RetryPolicy {
  // A listing that fails this many times in a row at one start value is
  // unlikely to recover soon; stopping beats hammering it for hours.
  int MaxAttempts = 10;
  // The pause doubles after each failure from FirstPause up to MaxPause, so a
  // brief hiccup costs a second and an outage costs at most a minute a try.
  std::chrono::milliseconds FirstPause{1000};
  std::chrono::milliseconds MaxPause{60000};
};

// The pause after the given number of failed attempts in a row (from 1).
std::chrono::milliseconds pauseAfterFailures(const RetryPolicy& policy, int failures);

struct CrawlOutcome {
  std::int64_t TotalWritten = 0;
  // True when one start value failed Policy.MaxAttempts times, or a write
  // failed in a way that no repeat mends, and the listing was not crawled to
  // its end.
  bool GaveUp = false;
  // True when a stop was requested and the crawl ended between two pages.
  bool Interrupted = false;
};

struct CrawlSeams {
  PageSource& Pages;
  PrimeSink& Sink;
  TextSink& Out;
  Logger& Log;
  Pauser& Pauses;
  // Asked before each page and after a failed fetch; a pause should end
  // early once it is set, and so should a fetch.
  const StopRequest& Stop;
  RetryPolicy Policy;
};

// Runs the whole crawl from start value 0 and prints the completion line. A
// page is always written whole or not at all, also when a stop is requested
// meanwhile: the writer finishes it, or takes back what it wrote.
CrawlOutcome runCrawl(const CrawlSeams& seams);

// 0 for a crawl that reached its end, 1 for one that gave up. An interrupted
// crawl ends its process by the signal instead (SignalStop).
int exitStatusFor(const CrawlOutcome& outcome);

}  // namespace tessik

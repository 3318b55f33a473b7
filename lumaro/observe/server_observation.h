// What the server tells about itself as a whole: its start and stop lines,
// and the gauges a scrape reads beside the shards' counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumaro/fetch/fetch_settings.h"
#include "lumaro/memory_budget.h"
#include "lumaro/observe/log_sink.h"
#include "lumaro/observe/metrics.h"
#include "lumaro/settings/settings.h"

namespace lumaro {

// The log for level, with a queue for each of threads I/O threads; null
// when level is off. An empty writer writes to standard error.
std::unique_ptr<LogSink> makeLogSink(LogLevel level, const LogWriter& writer, unsigned threads);

struct StartFacts {
  ListenAddress Listen;
  std::optional<ListenAddress> AdminListen;  // with the port actually bound
  std::size_t IoThreads = 0;
  unsigned ConversionThreads = 0;
  std::uint64_t BudgetBytes = 0;
  bool BudgetGiven = false;  // by the embedding program rather than sized here
  LogLevel Log = LogLevel::off;
  FetchSettings Fetching;
  std::chrono::milliseconds DrainBound{0};
};

std::string startLine(const StartFacts& facts);
// drained, or cut short with cutOff requests still being fetched or converted.
std::string stopLine(bool drained, std::int64_t cutOff);

// host:port, an IPv6 host in brackets; an empty host stands for every address.
std::string listenText(const ListenAddress& where);

// The budget's and the process's figures now; log may be null.
ScrapeGauges scrapeGauges(const MemoryBudget& budget, const LogSink* log);

}  // namespace lumaro

#include "lumaro/observe/server_observation.h"

#include <algorithm>

#include "lumaro/limits.h"
#include "lumaro/memory_limit.h"
#include "lumaro/observe/log_line.h"
#include "lumaro/observe/process_stats.h"

namespace lumaro {
namespace {

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "error";
    case LogLevel::access:
      return "access";
    case LogLevel::off:
      break;
  }
  return "off";
}

// How the memory budget was sized, for the start line.
std::string budgetSizing(bool given) {
  if (given) return "given by the embedding program";
  if (std::optional<std::uint64_t> limit = cgroupMemoryLimit()) {
    return "share of the cgroup memory limit of " + std::to_string(*limit) + " bytes";
  }
  return "share of the machine's memory of " + std::to_string(physicalMemoryBytes()) + " bytes";
}

}  // namespace

std::unique_ptr<LogSink> makeLogSink(LogLevel level, const LogWriter& writer, unsigned threads) {
  if (level == LogLevel::off) return nullptr;
  // Each thread's share of the queue, and never so little that a burst on
  // one thread loses lines while the others' queues stand empty.
  const std::size_t lane = std::max(limits::logLaneMinimumLines, limits::logQueueLines / threads);
  return std::make_unique<LogSink>(writer ? writer : &writeToStandardError, lane, threads);
}

std::string listenText(const ListenAddress& where) {
  const bool v6 = where.Host.find(':') != std::string::npos;
  return (v6 ? "[" + where.Host + "]" : where.Host) + ":" + std::to_string(where.Port);
}

std::string startLine(const StartFacts& facts) {
  const FetchSettings& fetching = facts.Fetching;
  return formatEventLine(
      std::chrono::system_clock::now(), "start",
      {{"listen", listenText(facts.Listen), true},
       {"admin_listen", facts.AdminListen ? listenText(*facts.AdminListen) : std::string(), true},
       {"io_threads", std::to_string(facts.IoThreads)},
       {"conversion_threads", std::to_string(facts.ConversionThreads)},
       {"memory_budget_bytes", std::to_string(facts.BudgetBytes)},
       {"memory_budget_sizing", budgetSizing(facts.BudgetGiven), true},
       {"log", std::string(levelName(facts.Log)), true},
       {"allow_loopback", fetching.AllowLoopback ? "true" : "false"},
       {"allow_private", fetching.AllowPrivate ? "true" : "false"},
       {"upstream_idle_timeout_ms", std::to_string(fetching.UpstreamIdleTimeout.count())},
       {"drain_bound_ms", std::to_string(facts.DrainBound.count())}});
}

std::string stopLine(bool drained, std::int64_t cutOff) {
  return formatEventLine(std::chrono::system_clock::now(), "stop",
                         {{"outcome", drained ? "drained" : "cut_short", true},
                          {"requests_cut_off", std::to_string(drained ? 0 : cutOff)}});
}

ScrapeGauges scrapeGauges(const MemoryBudget& budget, const LogSink* log) {
  const ProcessStats process = readProcessStats();
  ScrapeGauges gauges;
  gauges.BudgetCapacity = budget.total();
  gauges.BudgetLargest = budget.capacity();
  gauges.BudgetHeld = budget.inUse();
  gauges.BudgetWaiting = budget.waiting();
  gauges.LogLinesDropped = log ? log->dropped() : 0;
  gauges.CpuSeconds = process.CpuSeconds;
  gauges.ResidentBytes = process.ResidentBytes;
  gauges.OpenFds = process.OpenFds;
  gauges.MaxFds = process.MaxFds;
  gauges.StartTimeSeconds = process.StartTimeSeconds;
  return gauges;
}

}  // namespace lumaro

// One I/O thread's share of the service: its io_context, its client shard
// (a Fetcher), its registry of connections and its metrics.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "lumaro/fetch/fetch_settings.h"
#include "lumaro/fetch/fetcher.h"
#include "lumaro/http/departure_watch.h"
#include "lumaro/http/idle_sweep.h"
#include "lumaro/http/session_registry.h"
#include "lumaro/limits.h"
#include "lumaro/memory_budget.h"
#include "lumaro/observe/log_sink.h"
#include "lumaro/observe/metrics.h"
#include "lumaro/observe/request_observer.h"

namespace lumaro {

// Everything on one shard is touched only by its own thread, so serving a
// request takes no lock; other threads post to its io_context. The members
// are declared in the order that destroys them safely.
struct IoShard {
  // idleConnections: the upstream connections this shard keeps for reuse.
  IoShard(long idleConnections, std::shared_ptr<MemoryBudget> sharedBudget,
          const FetchSettings& fetching, LogSink* log, LogLevel level, std::size_t index);
  ~IoShard();
  IoShard(const IoShard&) = delete;
  IoShard& operator=(const IoShard&) = delete;

  // Outlives the io_context: a connection that is still open when it goes
  // gives its read buffer back to the budget as it ends.
  std::shared_ptr<MemoryBudget> Budget;
  // Outlives the io_context, whose destruction ends the connections that are
  // still open.
  SessionRegistry Registry;
  // Outlive the connections, which count into them.
  ShardMetrics Metrics;
  RequestObserver Observer;
  // Outlives the io_context too: connections leave it as they end. Its
  // timer runs while the shard does.
  DepartureWatch Departures{limits::departureWatchDelay};
  // It must outlive the client shard and every socket on it.
  boost::asio::io_context Ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Work;
  // The client shard: this thread's downloads.
  Fetcher Fetches;
  // Publishes the registry's counts to the metrics.
  boost::asio::steady_timer GaugeTimer{Ioc};
  // Ends the connections idle past their deadline.
  IdleSweep Sweep{Ioc, Registry};
  std::thread Thread;
};

using IoShards = std::vector<std::unique_ptr<IoShard>>;

// The shards of a service with threads I/O threads: the upstream connections
// kept for reuse (limits::maxIdleUpstreamConnections) are shared out among
// them, at least one each.
IoShards makeShards(unsigned threads, const std::shared_ptr<MemoryBudget>& budget,
                    const FetchSettings& fetching, LogSink* log, LogLevel level);

// Said by one shard's work once it is done, from any moment on its own thread.
using ShardReply = std::function<void()>;
// What askEveryShard runs on each shard's thread, with the shard's index.
using ShardWork = std::function<void(IoShard& shard, std::size_t index, ShardReply reply)>;

// Runs work on every shard's own thread; once every shard has replied, done
// runs on home's thread. A shard's reply is posted after everything its work
// wrote, so what the work writes to its own slot of a vector is visible to
// done. Nothing is shared but a count kept on home's thread.
void askEveryShard(IoShards& shards, boost::asio::io_context& home, ShardWork work,
                   std::function<void()> done);

}  // namespace lumaro

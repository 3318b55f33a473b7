// One I/O thread's share of the service.
#include "lumaro/http/io_shard.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdlib>

#include "lumaro/fetch/proxy_config.h"
#include "lumaro/limits.h"

namespace lumaro {

namespace asio = boost::asio;

// Members are built in the order the header declares them, so Budget copies sharedBudget before
// Fetches moves it away. Work keeps the io_context's run() from returning while nothing is
// pending.
IoShard::IoShard(long idleConnections, std::shared_ptr<MemoryBudget> sharedBudget,
                 const FetchSettings& fetching, LogSink* log, LogLevel level, std::size_t index)
    : Budget(sharedBudget),
      Observer(Metrics, log, level, index),
      Ioc(1),
      Work(Ioc.get_executor()),
      Fetches(Ioc, readProxyEnv([](const char* name) { return std::getenv(name); }),
              idleConnections, std::move(sharedBudget), fetching) {
  Departures.run(Ioc);
}

// The watch's timer goes while the io_context is still there.
IoShard::~IoShard() { Departures.stop(); }

IoShards makeShards(unsigned threads, const std::shared_ptr<MemoryBudget>& budget,
                    const FetchSettings& fetching, LogSink* log, LogLevel level) {
  // Rounds down: with more threads than connections the quotient is 0, and max raises it to 1.
  // threads is the divisor, so it must not be 0.
  const long idlePerShard =
      std::max(1L, limits::maxIdleUpstreamConnections / static_cast<long>(threads));
  IoShards shards;
  for (unsigned i = 0; i < threads; ++i) {
    shards.push_back(std::make_unique<IoShard>(idlePerShard, budget, fetching, log, level, i));
  }
  return shards;
}

void askEveryShard(IoShards& shards, asio::io_context& home, ShardWork work,
                   std::function<void()> done) {
  // A plain count is enough, because it is decremented only in handlers posted to home. With three
  // shards it goes 3, 2, 1, 0, and the third reply runs done.
  auto left = std::make_shared<std::size_t>(shards.size());
  ShardReply reply = [left, done = std::move(done), &home] {
    asio::post(home, [left, done] {
      if (--*left == 0) done();
    });
  };
  for (std::size_t i = 0; i < shards.size(); ++i) {
    // Each shard gets its own copy of work and reply, but the shard itself is held by reference
    // and must outlive the posted call.
    asio::post(shards[i]->Ioc, [&shard = *shards[i], i, work, reply] { work(shard, i, reply); });
  }
}

}  // namespace lumaro

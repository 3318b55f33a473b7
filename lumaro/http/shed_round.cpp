// One round of shedding carried out across the I/O threads.
#include "lumaro/http/shed_round.h"

#include <dirent.h>

#include <optional>

#include "lumaro/limits.h"
#include "lumaro/observe/metrics.h"

namespace lumaro {
namespace {

// The descriptors this process has open, or none when they cannot be
// counted (listing them takes one more, which may be the one lacking).
std::optional<std::size_t> openDescriptors() {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(listing);
  return count > 0 ? count - 1 : 0;  // the listing's own
}

}  // namespace

ShedRound::ShedRound(IoShards& shards, int threshold)
    : shards_(shards),
      threshold_(static_cast<std::size_t>(threshold)),
      paceTimer_(shards.front()->Ioc) {}

void ShedRound::run(Done done) {
  if (phase_ != Phase::quiet) return;
  done_ = std::move(done);
  const ShedClock::time_point now = ShedClock::now();
  const ShedClock::time_point begins = roundBegins(now, lastBegan_);
  if (begins == now) return survey();
  phase_ = Phase::pacing;
  paceTimer_.expires_at(begins);
  paceTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec) {
      phase_ = Phase::quiet;
      return;
    }
    survey();
  });
}

void ShedRound::cancel() { paceTimer_.cancel(); }

void ShedRound::survey() {
  phase_ = Phase::surveying;
  lastBegan_ = ShedClock::now();
  surveys_.assign(shards_.size(), ShedSurvey{});
  askEveryShard(
      shards_, shards_.front()->Ioc,
      [this](IoShard& shard, std::size_t i, const ShardReply& reply) {
        surveys_[i] = {shard.Registry.abandonable(), shard.Registry.idleSince(limits::shedBatch),
                       shard.Fetches.silentSince(limits::shedBatch)};
        reply();
      },
      [this] { order(); });
}

void ShedRound::order() {
  phase_ = Phase::ordering;
  orders_ = orderRound(surveys_, ShedClock::now());
  askEveryShard(
      shards_, shards_.front()->Ioc,
      [this](IoShard& shard, std::size_t i, const ShardReply& reply) {
        const ShedOrder& order = orders_.Orders[i];
        const ShedClock::time_point spareAfter = orders_.SpareAfter;
        // Idle upstream connections go first and always: losing one costs
        // a connect, not a client.
        shard.Fetches.closeIdleUpstreams();
        bump(shard.Metrics.FetchesAbandoned, shard.Registry.abandonDeparted(order.Abandon));
        bump(shard.Metrics.ConnectionsShed, shard.Registry.closeIdle(order.CloseIdle, spareAfter));
        bump(shard.Metrics.ConnectionsShed,
             shard.Fetches.cancelSilent(order.CancelSilent, spareAfter));
        reply();
      },
      [this] { end(); });
}

void ShedRound::end() {
  phase_ = Phase::quiet;
  Done done = std::move(done_);
  done_ = nullptr;
  done(endRound(openDescriptors(), threshold_));
}

}  // namespace lumaro

// What one shedding round takes from each I/O thread, and when accepting goes on.
#include "lumaro/http/shed_plan.h"

#include <algorithm>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

// A survey's next candidate of one kind, for the merge by age.
struct Cursor {
  std::size_t shard;
  bool silent;  // a fetch, else an idle connection
  ShedClock::time_point since;
};

// The oldest candidate not yet taken, among every survey's next idle
// connection and next silent fetch; false when none is left before cutoff.
bool nextOldest(const std::vector<ShedSurvey>& surveys, const std::vector<ShedOrder>& orders,
                ShedClock::time_point cutoff, Cursor& oldest) {
  bool found = false;
  auto consider = [&](std::size_t shard, bool silent, const std::vector<ShedClock::time_point>& all,
                      std::size_t taken) {
    if (taken >= all.size() || all[taken] >= cutoff) return;
    // A tie goes to the fetch: it holds a descriptor upstream as well.
    if (found && (all[taken] > oldest.since || (all[taken] == oldest.since && !silent))) return;
    oldest = {shard, silent, all[taken]};
    found = true;
  };
  for (std::size_t shard = 0; shard < surveys.size(); ++shard) {
    consider(shard, true, surveys[shard].SilentSince, orders[shard].CancelSilent);
    consider(shard, false, surveys[shard].IdleSince, orders[shard].CloseIdle);
  }
  return found;
}

}  // namespace

std::vector<ShedOrder> planShedding(const std::vector<ShedSurvey>& surveys, std::size_t need,
                                    ShedClock::time_point now, ShedClock::duration spareAge) {
  std::vector<ShedOrder> orders(surveys.size());
  std::size_t left = need;
  for (std::size_t shard = 0; shard < surveys.size() && left > 0; ++shard) {
    orders[shard].Abandon = std::min(left, surveys[shard].Departed);
    left -= orders[shard].Abandon;
  }
  const ShedClock::time_point cutoff = now - spareAge;
  Cursor oldest{};
  for (; left > 0 && nextOldest(surveys, orders, cutoff, oldest); --left) {
    ShedOrder& order = orders[oldest.shard];
    ++(oldest.silent ? order.CancelSilent : order.CloseIdle);
  }
  return orders;
}

std::size_t admissionsAfterShedding(std::size_t inUse, std::size_t threshold) {
  return inUse >= threshold ? 0 : (threshold - inUse) / limits::descriptorsPerClient;
}

ShedClock::time_point roundBegins(ShedClock::time_point now, ShedClock::time_point lastBegan) {
  return std::max(now, lastBegan + limits::shedRoundInterval);
}

RoundOrders orderRound(const std::vector<ShedSurvey>& surveys, ShedClock::time_point now) {
  return {planShedding(surveys, limits::shedBatch, now, limits::shedSpareAge),
          now - limits::shedSpareAge};
}

RoundEnd endRound(std::optional<std::size_t> inUse, std::size_t threshold) {
  const std::size_t admissions = inUse ? admissionsAfterShedding(*inUse, threshold) : 0;
  return {admissions, admissions > 0 ? AcceptMove::now : AcceptMove::later};
}

bool AcceptCount::reachesReserve(int fd) {
  if (threshold_ == 0) return false;
  if (fd >= threshold_) return true;
  if (!left_) return false;
  if (*left_ == 0) return true;
  --*left_;
  return false;
}

}  // namespace lumaro

// Which fetches each periodic round of a shard ends.
#include "lumaro/fetch/shard_rounds.h"

namespace lumaro {

// Three scans over a shard's records, each returning its picks without ending a fetch or changing
// a record. The results carry the pointers passed in, so the records must outlive them. The scans
// don't exclude each other: a record both abandoned and overdue is picked by both.
std::vector<RoundVictim> abandonedAmong(const std::vector<TransferRecord*>& all) {
  std::vector<RoundVictim> gone;
  for (TransferRecord* record : all) {
    if (record->abandonedNow()) gone.push_back({record, Error("abandoned: nobody waits for it")});
  }
  return gone;
}

std::vector<RoundVictim> overdueAmong(const std::vector<TransferRecord*>& all,
                                      UpstreamClock::Clock::time_point now) {
  std::vector<RoundVictim> overdue;
  for (TransferRecord* record : all) {
    if (std::optional<Error> why = record->clock.overdue(now)) {
      overdue.push_back({record, std::move(*why)});
    }
  }
  return overdue;
}

std::vector<HeardLast> silentAmong(const std::vector<TransferRecord*>& all, std::size_t count,
                                   SilenceClock::time_point heardBefore) {
  std::vector<HeardLast> heard;
  heard.reserve(all.size());
  for (const TransferRecord* record : all) {
    // A held record's lastHeard may be old merely because the service paused it.
    if (!record->clock.held()) heard.push_back({record->clock.lastHeard(), record});
  }
  return longestSilent(std::move(heard), count, heardBefore);
}

}  // namespace lumaro

// Which fetches each periodic round of a shard ends: the abandoned, the
// overdue, and for a shortage of descriptors the longest silent.
#pragma once

#include <cstddef>
#include <vector>

#include "lumaro/fetch/transfer_record.h"
#include "lumaro/fetch/upstream_silence.h"
#include "lumaro/result.h"

namespace lumaro {

// A fetch a round ends, and the reason its failure gives.
struct RoundVictim {
  TransferRecord* Record = nullptr;
  Error Why;
};

// The fetches whose AbandonSignal is raised.
std::vector<RoundVictim> abandonedAmong(const std::vector<TransferRecord*>& all);

// The fetches past one of their time bounds at now (UpstreamClock::overdue).
std::vector<RoundVictim> overdueAmong(const std::vector<TransferRecord*>& all,
                                      UpstreamClock::Clock::time_point now);

// Of the fetches the service does not hold back itself, the at most count
// last heard before heardBefore, the longest silent first; each HeardLast's
// Fetch is its TransferRecord.
std::vector<HeardLast> silentAmong(const std::vector<TransferRecord*>& all, std::size_t count,
                                   SilenceClock::time_point heardBefore);

}  // namespace lumaro

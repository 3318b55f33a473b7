// What one shedding round takes from each I/O thread when descriptors run
// short, decided from what the threads report.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace lumaro {

using ShedClock = std::chrono::steady_clock;

// What one thread holds that could give a descriptor back.
struct ShedSurvey {
  // Fetches whose client has left and that have not been told so yet.
  std::size_t Departed = 0;
  // Since when its longest-idle connections have waited for a next request,
  // the longest first.
  std::vector<ShedClock::time_point> IdleSince;
  // When its longest-silent fetches last heard from their upstream, the
  // longest silent first.
  std::vector<ShedClock::time_point> SilentSince;
};

// What one thread is to do: abandon its Abandon oldest departed fetches,
// close its CloseIdle longest-idle connections and cancel its CancelSilent
// longest-silent fetches.
struct ShedOrder {
  std::size_t Abandon = 0;
  std::size_t CloseIdle = 0;
  std::size_t CancelSilent = 0;
  bool operator==(const ShedOrder&) const = default;
};

// Up to need holders, one order per survey. Fetches nobody waits for go
// first; then idle connections and silent fetches together, whichever has
// waited longest first, so that a flood of held fetches is cut before the
// clients that come and go between them. Nothing that has waited spareAge or
// less is taken: a connection just accepted or just answered,
// or an upstream still thinking, is not the problem; when only those are
// left, the round takes fewer than need.
std::vector<ShedOrder> planShedding(const std::vector<ShedSurvey>& surveys, std::size_t need,
                                    ShedClock::time_point now, ShedClock::duration spareAge);

// How many clients may be accepted after a round, before the next round
// looks again: each costs its own socket and soon an upstream one, and
// inUse descriptors are open of the threshold at which shedding starts. A
// socket's number alone cannot tell: once a round has closed some, accepts
// take the numbers it freed below the threshold while the table stays full.
std::size_t admissionsAfterShedding(std::size_t inUse, std::size_t threshold);

}  // namespace lumaro

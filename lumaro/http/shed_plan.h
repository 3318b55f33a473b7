// What one shedding round takes from each I/O thread when descriptors run
// short, decided from what the threads report, and when accepting goes on.
// Every decision here is a value made from counts; the server carries it out
// (shed_round.h asks the threads, listener.h accepts).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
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

// When a round asked for at now begins: at once, or limits::shedRoundInterval
// after the last round began (lastBegan), whichever is later.
ShedClock::time_point roundBegins(ShedClock::time_point now, ShedClock::time_point lastBegan);

// One round's orders, one a thread, from the threads' surveys taken at now,
// of up to limits::shedBatch holders. The threads carry them out a moment
// later, and spare what became busy, or was heard from, after SpareAfter (now
// less limits::shedSpareAge) meanwhile.
struct RoundOrders {
  std::vector<ShedOrder> Orders;
  ShedClock::time_point SpareAfter;
};
RoundOrders orderRound(const std::vector<ShedSurvey>& surveys, ShedClock::time_point now);

// Whether the listener accepts again at once or after limits::acceptRetryDelay.
enum class AcceptMove { now, later };

// How a round ends, decided once its orders have run (not from the surveys:
// an abandoned fetch frees its descriptor only when it ends, so what a round
// frees shows only in the count after it). Admissions: the accepts left before
// the next round looks again.
struct RoundEnd {
  std::size_t Admissions = 0;
  AcceptMove Accept = AcceptMove::later;
  bool operator==(const RoundEnd&) const = default;
};
// inUse: the descriptors open after the orders ran, empty when they could
// not be counted; threshold: where the shedding starts. Accepting resumes
// now when that leaves room for a client, later otherwise.
RoundEnd endRound(std::optional<std::size_t> inUse, std::size_t threshold);

// The accepts the listener may make before a round must run, counted by the
// listener on the first I/O thread.
class AcceptCount {
 public:
  // threshold: the lowest descriptor number that starts a round, 0 for none.
  explicit AcceptCount(int threshold) : threshold_(threshold) {}
  // A client was accepted on descriptor number fd: true when it reached into
  // the reserve and accepting must wait for a round. Until the first round
  // only the number tells; after one, also what that round left free.
  bool reachesReserve(int fd);
  // A round ended: admissions accepts are left.
  void afterRound(std::size_t admissions) { left_ = admissions; }

 private:
  int threshold_;
  std::optional<std::size_t> left_;  // empty until the first round
};

}  // namespace lumaro

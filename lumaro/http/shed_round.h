// One round of shedding carried out across the I/O threads: it asks every
// thread what it could give back, orders each its part (shed_plan.h decides
// both) and reports how accepting goes on. It never accepts itself: the
// listener asked for the round and resumes from its end.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <vector>

#include "lumaro/http/io_shard.h"
#include "lumaro/http/shed_plan.h"

namespace lumaro {

// The round, in one of four phases:
//
//   quiet      no round runs. Where it begins and every round ends.
//   pacing     a round was asked for before limits::shedRoundInterval had
//              passed since the last began; its timer runs.
//   surveying  every thread is asked what it holds (ShedSurvey).
//   ordering   every thread does its part (ShedOrder).
//
// Moves: quiet → pacing | surveying (run); pacing → surveying (the timer) |
// quiet (cancel); surveying → ordering → quiet, when every thread has
// answered. Invariant: one round at a time; a round asked for while another
// runs is that one. Done is told the end of every round that was surveyed,
// and of none that was cancelled while pacing. Used only on the first
// shard's thread.
class ShedRound {
 public:
  enum class Phase { quiet, pacing, surveying, ordering };
  using Done = std::function<void(const RoundEnd&)>;

  // threshold: sheddingThreshold(), against which the descriptors left free
  // are counted when the round ends.
  ShedRound(IoShards& shards, int threshold);

  void run(Done done);
  // A round that waits for its time no longer runs.
  void cancel();
  Phase phase() const { return phase_; }

 private:
  void survey();
  void order();
  void end();

  IoShards& shards_;
  std::size_t threshold_;
  boost::asio::steady_timer paceTimer_;
  Done done_;
  Phase phase_ = Phase::quiet;
  ShedClock::time_point lastBegan_{};
  // Each thread's slot is written on that thread, read here once all answered.
  std::vector<ShedSurvey> surveys_;
  RoundOrders orders_;
};

}  // namespace lumaro

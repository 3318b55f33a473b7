// The graceful stop across the I/O threads: the listener closes, every
// connection closes after its answer, and the server stops once none is left
// or the drain bound has passed.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>

#include "lumaro/http/io_shard.h"

namespace lumaro {

// How far the stop has come, in one of four states:
//
//   serving   the listener accepts and every answer may keep its connection.
//             Where every server begins.
//   draining  the listener is closed and readiness is off; every shard asks
//             its connections to close after their answer (idle ones at
//             once), and the drain bound's timer runs.
//   drained   every shard reported its registry empty before the bound.
//             Final.
//   cutShort  the bound passed, or a second signal came, first. Final.
//
// Moves: serving → draining (begin); draining → drained (the last shard's
// report) | cutShort (the bound, cutShort). Any other move changes nothing.
// Invariant: the threads are told to stop (Finished) exactly once, on the
// move into a final state, whichever of the last report and the bound comes
// first. RunningServer::stop() ends the threads from outside, without a move:
// its outcome is cutShort unless the state reached drained before.
enum class DrainState { serving, draining, drained, cutShort };

// The moves alone, without what they set off.
class DrainMoves {
 public:
  DrainState state() const { return state_; }
  // serving → draining; false from any other state.
  bool begin() {
    if (state_ != DrainState::serving) return false;
    state_ = DrainState::draining;
    return true;
  }
  // draining → drained or cutShort; false from any other state.
  bool finish(bool drained) {
    if (state_ != DrainState::draining) return false;
    state_ = drained ? DrainState::drained : DrainState::cutShort;
    return true;
  }

 private:
  DrainState state_ = DrainState::serving;
};

// Carries the moves out on the first shard's thread.
class Drain {
 public:
  // Run on the move into draining, before the shards are asked: closes the
  // listener and turns readiness off.
  using Begun = std::function<void()>;
  // Run on the move into a final state, with whether every answer was sent.
  using Finished = std::function<void(bool drained)>;

  Drain(IoShards& shards, std::chrono::milliseconds bound, Begun begun, Finished finished);

  // Starts the drain; nothing when it has begun already.
  void begin();
  // Cuts the drain short; nothing unless it is draining.
  void cutShort() { finish(false); }
  DrainState state() const { return moves_.state(); }

 private:
  void finish(bool drained);

  IoShards& shards_;
  std::chrono::milliseconds bound_;
  Begun begun_;
  Finished finished_;
  boost::asio::steady_timer boundTimer_;
  DrainMoves moves_;
};

}  // namespace lumaro

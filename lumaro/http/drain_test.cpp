#include "lumaro/http/drain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaro {
namespace {

// A move and whether it is allowed from where the one before left the drain.
struct Move {
  enum { begin, drained, cutShort } kind;
  bool allowed;
};

TEST(DrainMovesTest, OnlyTheAllowedMovesChangeTheState) {
  struct Case {
    std::string name;
    std::vector<Move> moves;
    DrainState end;
  };
  const std::vector<Case> cases = {
      {"nothing moved", {}, DrainState::serving},
      {"begun", {{Move::begin, true}}, DrainState::draining},
      {"begun twice is one drain",
       {{Move::begin, true}, {Move::begin, false}},
       DrainState::draining},
      {"every shard reported", {{Move::begin, true}, {Move::drained, true}}, DrainState::drained},
      {"the bound passed", {{Move::begin, true}, {Move::cutShort, true}}, DrainState::cutShort},
      // A second signal before any drain begins the drain; a cut needs one.
      {"no cut before the drain",
       {{Move::cutShort, false}, {Move::drained, false}},
       DrainState::serving},
      // The last report and the bound's timer may both be due: the first wins.
      {"drained stays drained",
       {{Move::begin, true}, {Move::drained, true}, {Move::cutShort, false}, {Move::begin, false}},
       DrainState::drained},
      {"cut short stays cut short",
       {{Move::begin, true}, {Move::cutShort, true}, {Move::drained, false}},
       DrainState::cutShort},
  };
  for (const Case& c : cases) {
    DrainMoves drain;
    for (std::size_t i = 0; i < c.moves.size(); ++i) {
      const Move& move = c.moves[i];
      const bool moved =
          move.kind == Move::begin ? drain.begin() : drain.finish(move.kind == Move::drained);
      EXPECT_EQ(moved, move.allowed) << c.name << ", move " << i;
    }
    EXPECT_EQ(drain.state(), c.end) << c.name;
  }
}

}  // namespace
}  // namespace lumaro

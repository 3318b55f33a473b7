// Where one client connection stands.
#include "lumaro/http/session_phase.h"

#include <cstddef>

namespace lumaro {
namespace {

using Phase = SessionPhase;

// Decides which registry list a connection's phase belongs to and whether a step from one phase to
// another is permitted. The permitted steps are a constant table of bit masks, one per phase and
// indexed by the phase's number. Both functions only answer; neither keeps state nor makes the
// move.
constexpr unsigned bit(Phase phase) { return 1u << static_cast<unsigned>(phase); }

template <typename... Phases>
constexpr unsigned phases(Phases... each) {
  return (bit(each) | ...);
}

// The phases each phase may move to, by the order of SessionPhase.
constexpr unsigned movesFrom[] = {
    /* opening */ phases(Phase::idle, Phase::closed),
    /* idle */ phases(Phase::readingHead, Phase::closed),
    /* readingHead */
    phases(Phase::readingBody, Phase::draining, Phase::answering, Phase::closed),
    /* readingBody */
    phases(Phase::handling, Phase::draining, Phase::answering, Phase::closed),
    /* handling */
    phases(Phase::answerReady, Phase::departed, Phase::draining, Phase::answering, Phase::closed),
    /* answerReady */ phases(Phase::draining, Phase::answering, Phase::closed),
    /* departed */ phases(Phase::closed),
    /* draining */ phases(Phase::answering, Phase::closed),
    /* answering */ phases(Phase::idle, Phase::readingHead, Phase::lingering, Phase::closed),
    /* lingering */ phases(Phase::closed),
    /* closed */ 0,
};
// Rows are found by position, so a new phase needs its row at the same place as in the enum, with
// closed kept last: 10 + 1 = 11 rows.
static_assert(sizeof movesFrom / sizeof movesFrom[0] ==
              static_cast<std::size_t>(Phase::closed) + 1);

}  // namespace

RegistryPlace placeOf(SessionPhase phase) {
  switch (phase) {
    case Phase::opening:
    case Phase::closed:
      return RegistryPlace::none;
    case Phase::idle:
      return RegistryPlace::idle;
    case Phase::departed:
      return RegistryPlace::departed;
    case Phase::readingHead:
    case Phase::readingBody:
    case Phase::handling:
    case Phase::answerReady:
    case Phase::draining:
    case Phase::answering:
    case Phase::lingering:
      break;
  }
  return RegistryPlace::busy;
}

bool moveAllowed(SessionPhase from, SessionPhase to) {
  // The row for opening holds bits 1 and 10, which is 1026; readingHead is bit 2, so 1026 & 4 is 0
  // and the move is refused.
  return (movesFrom[static_cast<std::size_t>(from)] & bit(to)) != 0;
}

}  // namespace lumaro

// A session's phase, with its standing in the registry following from it.
#include "lumaro/http/registered_phase.h"

#include <cassert>

namespace lumaro {

bool RegisteredPhase::moveTo(SessionPhase to, SessionRegistry::Clock::time_point fetchStarted) {
  const bool allowed = moveAllowed(phase_, to);
  assert(allowed && "a session phase move that SessionPhase does not allow");
  if (!allowed) return false;
  const RegistryPlace from = placeOf(phase_);
  const RegistryPlace place = placeOf(to);
  phase_ = to;
  // Moves between phases that share a place end here, so the none case below is reached only by a
  // connection that is still registered.
  if (from == place) return true;
  // A connection coming from none is added before it is marked: none to departed calls add, then
  // markDeparted.
  if (from == RegistryPlace::none) registry_.add(&connection_);
  switch (place) {
    case RegistryPlace::none:
      registry_.remove(&connection_);
      break;
    case RegistryPlace::busy:
      registry_.markBusy(&connection_);
      break;
    case RegistryPlace::idle:
      registry_.markIdle(&connection_);
      break;
    case RegistryPlace::departed:
      registry_.markDeparted(&connection_, fetchStarted);
      break;
  }
  return true;
}

bool RegisteredPhase::leaveAtEnd() {
  if (!registered()) return false;
  // Set directly, without asking moveAllowed, so the end is accepted from any registered phase,
  // and on both paths below.
  phase_ = SessionPhase::closed;
  if (registry_.tornDown()) {
    registry_.forget(&connection_);
    return false;
  }
  registry_.remove(&connection_);
  return true;
}

}  // namespace lumaro

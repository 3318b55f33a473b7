// A session's phase, with its standing in its thread's registry kept to
// follow from it.
#pragma once

#include "lumaro/http/session_phase.h"
#include "lumaro/http/session_registry.h"

namespace lumaro {

// The phase of one connection and the one place that moves it. The registry
// is told of every move that changes placeOf(phase), so the connection's
// standing there is never kept apart from its phase. Used on the
// connection's thread only.
class RegisteredPhase {
 public:
  RegisteredPhase(SessionRegistry& registry, LiveConnection& connection)
      : registry_(registry), connection_(connection) {}
  RegisteredPhase(const RegisteredPhase&) = delete;
  RegisteredPhase& operator=(const RegisteredPhase&) = delete;

  SessionPhase phase() const { return phase_; }
  bool is(SessionPhase phase) const { return phase_ == phase; }
  bool registered() const { return placeOf(phase_) != RegistryPlace::none; }

  // Moves to phase, and the registry with it; fetchStarted orders a departed
  // connection among the others. A move that moveAllowed refuses is a fault
  // of the session's code: it stops a debug build, and is refused (false,
  // nothing changed) otherwise.
  bool moveTo(SessionPhase to, SessionRegistry::Clock::time_point fetchStarted = {});

  // For the connection's end while it is still registered: leaves the
  // registry, or, in a server torn down (where nothing else runs and the
  // shard keeps the budget until its io_context is gone), only forgets it
  // there. True when the server still runs, so that the connection gives
  // its charges back.
  bool leaveAtEnd();

 private:
  SessionRegistry& registry_;
  LiveConnection& connection_;
  SessionPhase phase_ = SessionPhase::opening;
};

}  // namespace lumaro

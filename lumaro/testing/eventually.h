// A bounded wait for a condition that other threads make true, for tests.
#pragma once

#include <chrono>
#include <thread>

namespace lumaro::testing {

// Polls condition every 5 ms for up to 10 s; true as soon as it holds. A
// bound on a wait for an event, never an assertion about how long the event
// took. A condition found true is not asked again: a reading of
// /proc/net/tcp, say, may miss or double an entry while sockets come and go
// elsewhere, and a second reading could undo the first.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace lumaro::testing

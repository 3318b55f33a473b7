// A bounded wait for a condition that other threads make true, for tests.
#pragma once

#include <chrono>
#include <thread>

namespace lumaro::testing {

// Polls condition every 5 ms for up to 10 s; returns its last value. A bound
// on a wait for an event, never an assertion about how long the event took.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace lumaro::testing

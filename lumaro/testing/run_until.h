// Runs an io_context on the test's thread until a condition holds, for tests.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

namespace lumaro::testing {

// Runs ioc's handlers until condition holds, or gives up after ten seconds;
// returns its last value. A bound on the wait, never an assertion about how
// long the event took. Waits for work that other threads post, too.
template <typename Condition>
bool runUntil(boost::asio::io_context& ioc, Condition condition) {
  auto guard = boost::asio::make_work_guard(ioc);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ioc.restart();
  while (!condition() && std::chrono::steady_clock::now() < giveUp) {
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace lumaro::testing

// Ends the connections of one I/O thread that have waited too long for a
// next request.
#include "lumaro/http/idle_sweep.h"

#include <algorithm>

namespace lumaro {

void IdleSweep::start(std::chrono::milliseconds idle) {
  idle_ = idle;
  interval_ = interval(idle);
  arm();
}

std::chrono::milliseconds IdleSweep::interval(std::chrono::milliseconds idle) {
  using std::chrono::milliseconds;
  return std::clamp(idle / 8, milliseconds(10), milliseconds(1000));
}

void IdleSweep::arm() {
  timer_.expires_after(interval_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // the shard goes: this may be gone
    registry_.endIdleBefore(SessionRegistry::Clock::now() - idle_);
    arm();
  });
}

}  // namespace lumaro

// The copy of each I/O thread's connection counts that /metrics reads.
#include "lumaro/http/connection_gauges.h"

#include "lumaro/limits.h"

namespace lumaro {

// Stores one reading of the counts, then sets the timer with this same function as the handler, so
// a single call keeps the cycle going.
void publishConnectionGauges(const SessionRegistry& registry, ShardMetrics& metrics,
                             boost::asio::steady_timer& timer) {
  const std::size_t idle = registry.idle();
  // Busy is derived from that one idle reading: 10 with a client and 4 idle give 6.
  metrics.Busy.store(registry.withClient() - idle, std::memory_order_relaxed);
  metrics.Idle.store(idle, std::memory_order_relaxed);
  metrics.Departed.store(registry.departed(), std::memory_order_relaxed);
  timer.expires_after(limits::connectionGaugeInterval);
  timer.async_wait([&registry, &metrics, &timer](boost::system::error_code ec) {
    if (!ec) publishConnectionGauges(registry, metrics, timer);
  });
}

}  // namespace lumaro

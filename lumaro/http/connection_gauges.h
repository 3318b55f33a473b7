// The copy of each I/O thread's connection counts that /metrics reads: the
// registry is its thread's alone, the metrics are read from any thread.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "lumaro/http/session_registry.h"
#include "lumaro/observe/metrics.h"

namespace lumaro {

// Copies registry's counts into metrics now and every
// limits::connectionGaugeInterval on timer's thread, which must be the
// registry's; stops when the timer is cancelled or its io_context stops.
void publishConnectionGauges(const SessionRegistry& registry, ShardMetrics& metrics,
                             boost::asio::steady_timer& timer);

}  // namespace lumaro

// What an operator may set about the download: which address ranges a fetch
// may reach and how long an upstream may stay silent.
#pragma once

#include <chrono>

#include "lumaro/limits.h"

namespace lumaro {

struct FetchSettings {
  // Loopback (127.0.0.0/8, ::1) and the unspecified ranges (0.0.0.0/8, ::)
  // reach what listens only on the service's own host; refused unless an
  // operator runs upstreams there (tests and demos do).
  bool AllowLoopback = false;
  // Private ranges (10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7) are
  // where many callers keep their images, so they are allowed unless refused.
  bool AllowPrivate = true;
  // An upstream that sends nothing for this long fails its fetch, and so
  // does one whose final answer's head is not complete this long after the
  // fetch began; zero turns both bounds off.
  std::chrono::milliseconds UpstreamIdleTimeout = limits::upstreamIdleTimeout;
  // Every hop goes through libcurl, plain http ones too: tests run each
  // download against both clients with it.
  bool CurlOnly = false;
};

}  // namespace lumaro

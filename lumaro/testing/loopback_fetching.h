// The fetch settings of tests whose upstreams listen on loopback.
#pragma once

#include "lumaro/fetch/fetch_settings.h"

namespace lumaro::testing {

// Fetches refuse loopback unless an operator allows it, and every fake
// upstream of the tests listens on 127.0.0.1; the other settings keep their
// defaults.
inline FetchSettings loopbackFetching(FetchSettings settings = {}) {
  settings.AllowLoopback = true;
  return settings;
}

}  // namespace lumaro::testing

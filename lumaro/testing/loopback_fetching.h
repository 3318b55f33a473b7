// The fetch settings of tests whose upstreams listen on loopback.
#pragma once

#include <cstdlib>
#include <cstring>

#include "lumaro/fetch/fetch_settings.h"

namespace lumaro::testing {

// The environment variable that makes every test fetch go through libcurl,
// so that ctest runs the same download tests against both clients.
inline constexpr const char* curlOnlyVariable = "LUMARO_TEST_CURL_ONLY";

inline bool curlOnlyForced() {
  const char* value = std::getenv(curlOnlyVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Fetches refuse loopback unless an operator allows it, and every fake
// upstream of the tests listens on 127.0.0.1; the other settings keep their
// defaults, but for the client: libcurl for every hop when the environment
// forces it.
inline FetchSettings loopbackFetching(FetchSettings settings = {}) {
  settings.AllowLoopback = true;
  if (curlOnlyForced()) settings.CurlOnly = true;
  return settings;
}

}  // namespace lumaro::testing

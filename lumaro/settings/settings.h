// Everything an operator can set, read once from the environment at start.
#pragma once

#include <optional>
#include <string>

#include "lumaro/fetch/fetch_settings.h"

namespace lumaro {

// An address and port to listen on; an empty Host means every local address.
struct ListenAddress {
  std::string Host;
  unsigned short Port = 0;
};

enum class LogLevel {
  off,     // the service's own code writes nothing
  error,   // one line per error answer, and start and stop
  access,  // one line per request
};

struct Settings {
  ListenAddress Listen{"", 8080};
  std::optional<ListenAddress> AdminListen;  // unset: no admin listener
  unsigned Threads = 0;                      // 0: the CPUs the process may use
  LogLevel Log = LogLevel::off;
  FetchSettings Fetching;
};

}  // namespace lumaro

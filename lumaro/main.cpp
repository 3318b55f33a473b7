// Entry point of the conversion service: serves "/process" on port 8080.
#include <sys/resource.h>

#include <cstdlib>

#include "lumaro/allocator_tuning.h"
#include "lumaro/convert/convert.h"
#include "lumaro/http/server.h"
#include "lumaro/memory_limit.h"

namespace {

// Every local address, IPv6 and IPv4.
constexpr const char* listenAddress = "";
constexpr unsigned short listenPort = 8080;

// Each request in flight holds a client socket and an upstream socket, so the
// default soft limit of 1024 descriptors would cap the service near 500 slow
// requests; the hard limit is what the system actually allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  raiseDescriptorLimit();
  lumaro::settleAllocatorThresholds(lumaro::defaultMemoryBudgetBytes());
  lumaro::warmUpWebpDecoder();
  lumaro::ServerOptions options;
  options.StopOnSignals = true;
  auto server = lumaro::startServer(listenAddress, listenPort, options);
  // A listener that cannot be opened ends the process quietly with status 0.
  if (!server) return 0;
  // Cut short, conversions may still be running; tearing the server down
  // would wait for them, and the process must end at once.
  if ((*server)->wait() == lumaro::StopOutcome::cutShort) std::_Exit(0);
  return 0;
}

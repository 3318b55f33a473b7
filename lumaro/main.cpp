// Entry point of the conversion service: serves "/process" on port 8080.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lumaro/allocator_tuning.h"
#include "lumaro/convert/convert.h"
#include "lumaro/http/server.h"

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
  lumaro::settleAllocatorThresholds();
  lumaro::warmUpWebpDecoder();
  lumaro::ServerOptions options;
  options.StopOnSignals = true;
  if (const char* log = std::getenv("LUMARO_LOG")) options.Log = std::string_view(log) == "access" ? lumaro::LogLevel::access : std::string_view(log) == "error" ? lumaro::LogLevel::error : lumaro::LogLevel::off;
  if (const char* admin = std::getenv("LUMARO_ADMIN_LISTEN"); admin && std::strchr(admin, ':')) options.AdminListen = lumaro::ListenAddress{std::string(admin, std::strrchr(admin, ':')), static_cast<unsigned short>(std::atoi(std::strrchr(admin, ':') + 1))};
  auto server = lumaro::startServer(listenAddress, listenPort, options);
  // A listener that cannot be opened ends the process quietly with status 0.
  if (!server) return 0;
  // Cut short, conversions may still be running; tearing the server down
  // would wait for them, and the process must end at once.
  if ((*server)->wait() == lumaro::StopOutcome::cutShort) std::_Exit(0);
  return 0;
}

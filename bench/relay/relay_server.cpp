// Benchmark helper: the full service on a port of the caller's choosing, so a
// benchmark never competes with whatever holds port 8080.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lumaro/allocator_tuning.h"
#include "lumaro/http/server.h"

// An optional second argument sets the number of I/O threads (default: one
// per hardware thread, as the service runs).
int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s PORT [IO_THREADS]\n", argv[0]);
    return 2;
  }
  lumaro::settleAllocatorThresholds();
  lumaro::ServerOptions options;
  // The benchmark's upstream listens on loopback.
  options.Fetching.AllowLoopback = true;
  // LUMARO_CURL_ONLY=1 sends plain-http hops through libcurl too, to measure
  // both clients.
  if (const char* curlOnly = std::getenv("LUMARO_CURL_ONLY")) {
    options.Fetching.CurlOnly = std::string_view(curlOnly) == "1";
  }
  if (argc == 3) options.IoThreads = static_cast<unsigned>(std::atoi(argv[2]));
  // LUMARO_LOG=access or error measures the log's cost beside a run without it.
  if (const char* log = std::getenv("LUMARO_LOG")) {
    const std::string_view level(log);
    options.Log = level == "access"  ? lumaro::LogLevel::access
                  : level == "error" ? lumaro::LogLevel::error
                                     : lumaro::LogLevel::off;
  }
  auto server =
      lumaro::startServer("127.0.0.1", static_cast<unsigned short>(std::atoi(argv[1])), options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->wait();
  return 0;
}

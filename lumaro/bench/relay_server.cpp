// Benchmark helper: the full service on a port of the caller's choosing, so a
// benchmark never competes with whatever holds port 8080.
#include <cstdio>
#include <cstdlib>

#include "lumaro/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  auto server = lumaro::startServer("127.0.0.1", static_cast<unsigned short>(std::atoi(argv[1])));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->wait();
  return 0;
}

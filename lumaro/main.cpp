// Entry point of the conversion service: serves "/process" on port 8080.
#include "convert/convert.h"
#include "server.h"

namespace {

// Every local address, IPv6 and IPv4.
constexpr const char* listenAddress = "";
constexpr unsigned short listenPort = 8080;

}  // namespace

int main() {
  lumaro::warmUpWebpDecoder();
  auto server = lumaro::startServer(listenAddress, listenPort);
  // A listener that cannot be opened ends the process quietly with status 0.
  if (!server) return 0;
  (*server)->wait();
  return 0;
}

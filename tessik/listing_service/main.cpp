// A local stand-in for the public prime listing service, for tests and demos.
// Prints the port it listens on, then serves until interrupted.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tessik/listing_service/http_server.h"
#include "tessik/listing_service/listing_service.h"

namespace {

// Enough primes for every page of a crawl up to 1000000 and well beyond.
constexpr std::uint32_t defaultPrimeLimit = 2000000;

void usage() {
  std::fprintf(stderr,
               "usage: tessik_listing_service [--port N] [--fail-once START]... "
               "[--drop-once START]... [--hang-once START]... [--gzip] [--redirect STATUS] "
               "[--limit N]\n");
}

// Refuses empty text, trailing characters such as "12x" and values out of range. errno is cleared
// first because strtoll sets it on overflow but does not reset it on success.
bool parseNumber(const char* text, long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text, &end, 10);
  return *text != '\0' && *end == '\0' && errno == 0;
}

}  // namespace

int main(int argc, char** argv) {
  tessik::listing::FaultPlan plan;
  long long port = 0;
  long long limit = defaultPrimeLimit;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    long long value = 0;
    if (flag == "--gzip") {
      plan.Gzip = true;
      continue;
    }
    // Every flag but --gzip takes a number, so a missing or unreadable value is refused before the
    // flag's name is looked at.
    if (i + 1 >= argc || !parseNumber(argv[i + 1], value)) {
      usage();
      return 2;
    }
    ++i;
    // A value outside a flag's range matches no branch and ends in the usage message: --port 70000
    // exits with 2, just as an unknown flag does.
    if (flag == "--port" && value >= 0 && value <= 65535) {
      port = value;
    } else if (flag == "--fail-once") {
      plan.FailOnce.insert(value);
    } else if (flag == "--drop-once") {
      plan.DropOnce.insert(value);
    } else if (flag == "--hang-once") {
      plan.HangOnce.insert(value);
    } else if (flag == "--redirect" &&
               (value == 301 || value == 302 || value == 303 || value == 307 || value == 308)) {
      plan.RedirectStatus = static_cast<int>(value);
    } else if (flag == "--limit" && value >= 2 && value <= 100000000) {
      // The upper bound also keeps the later cast to 32 bits exact.
      limit = value;
    } else {
      usage();
      return 2;
    }
  }

  // Stop on SIGINT/SIGTERM by waiting for them on the main thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before the server starts. New threads inherit this mask; a thread with the signals
  // unblocked could receive one and end the process without reaching stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Declared before the server so that it is destroyed after it: the handler holds a reference to
  // it.
  tessik::listing::ListingService service(plan, static_cast<std::uint32_t>(limit));
  auto server = tessik::listing::HttpServer::start(
      [&service](const tessik::listing::HttpRequest& request) { return service.handle(request); },
      static_cast<std::uint16_t>(port));
  if (!server) {
    std::fprintf(stderr, "tessik_listing_service: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>((*server)->port()));
  // Output to a pipe is buffered, so without the flush a script waiting for the port would see
  // nothing while the service runs.
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  (*server)->stop();
  return 0;
}

// Entry point of the prime crawler: wires the real page client, output file,
// streams, clock and pauses into the crawl loop.
#include <unistd.h>

#include "tessik/crawl_driver.h"
#include "tessik/log_line.h"
#include "tessik/page_client.h"
#include "tessik/system_seams.h"

int main() {
  tessik::FdSink out(STDOUT_FILENO);
  tessik::FdSink err(STDERR_FILENO);
  tessik::LocalClock clock;
  tessik::Logger logger(clock, err);

  tessik::ClientSettings settings;
  settings.proxy = tessik::proxySettingsFromEnvironment();
  auto client = tessik::PageClient::create(std::move(settings));
  if (!client) {
    logger.log("Cannot set up the HTTP client: " + client.error().message());
    out.write("Completed! Total primes written: 0\n");
    return 1;
  }
  tessik::PrimesFileSink sink;
  tessik::SleepingPauser pauser;
  const tessik::CrawlOutcome outcome =
      tessik::runCrawl({**client, sink, out, logger, pauser, tessik::RetryPolicy{}});
  return tessik::exitStatusFor(outcome);
}

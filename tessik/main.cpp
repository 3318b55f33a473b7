// Entry point of the prime crawler: wires the real page client, output file,
// streams, clock, pauses and stop signals into the crawl loop.
#include <signal.h>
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

  // Under a file-size limit the write that reaches it would otherwise end
  // the process with part of a page in the file; ignored, it fails with
  // EFBIG and the writer takes the part back.
  ::signal(SIGXFSZ, SIG_IGN);
  auto stop = tessik::SignalStop::install();
  if (!stop) {
    logger.log("Cannot catch stop signals: " + stop.error().message());
    out.write("Completed! Total primes written: 0\n");
    return 1;
  }

  tessik::ClientSettings settings;
  settings.Proxy = tessik::proxySettingsFromEnvironment();
  settings.StopRequested = [&stop] { return (*stop)->requested(); };
  auto client = tessik::PageClient::create(std::move(settings));
  if (!client) {
    logger.log("Cannot set up the HTTP client: " + client.error().message());
    out.write("Completed! Total primes written: 0\n");
    return 1;
  }
  tessik::PrimesFileSink sink;
  const tessik::CrawlOutcome outcome =
      tessik::runCrawl({**client, sink, out, logger, **stop, **stop, tessik::RetryPolicy{}});
  (*stop)->endProcessIfCaught();
  return tessik::exitStatusFor(outcome);
}

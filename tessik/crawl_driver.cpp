// The crawl loop: pages through the listing from 0 to the limit, writes each
// page's primes, reports progress and retries failed pages.
#include "tessik/crawl_driver.h"

namespace tessik {
namespace {

// Lines are joined from pieces rather than printf-formatted so that an error
// message is copied whole, whatever bytes it holds.
std::string join(auto... pieces) {
  std::string text;
  (text.append(pieces), ...);
  return text;
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

}  // namespace

std::chrono::milliseconds pauseAfterFailures(const RetryPolicy& policy, int failures) {
  std::chrono::milliseconds pause = policy.firstPause;
  for (int i = 1; i < failures && pause < policy.maxPause; ++i) pause *= 2;
  return std::min(pause, policy.maxPause);
}

CrawlOutcome runCrawl(const CrawlSeams& seams) {
  CrawlOutcome outcome;
  std::int64_t current = 0;
  int failures = 0;  // failed attempts in a row at current

  // Returns false when current has now failed too often to go on.
  auto afterFailure = [&]() {
    ++failures;
    if (failures >= seams.policy.maxAttempts) {
      seams.log.log(join("Giving up at start value ", decimal(current), " after ",
                         decimal(failures), " failed attempts"));
      outcome.gaveUp = true;
      return false;
    }
    seams.pauser.pause(pauseAfterFailures(seams.policy, failures));
    return true;
  };

  while (current < maxPrimes) {
    seams.out.write(join("Processing primes starting from: ", decimal(current), "\n"));
    Result<PrimePage> page = seams.pages.fetchPrimesPage(current);
    if (!page) {
      seams.log.log(
          join("Error fetching page starting at ", decimal(current), ": ", page.error().message()));
      if (!afterFailure()) break;
      continue;
    }
    if (const Status written = seams.sink.writePrimesToFile(page->primes); !written.ok()) {
      seams.log.log(join("Error writing primes to file: ", written.error().message()));
      if (!afterFailure()) break;
      continue;
    }
    failures = 0;
    const auto count = static_cast<std::int64_t>(page->primes.size());
    outcome.totalWritten += count;
    seams.out.write(
        join("Wrote ", decimal(count), " primes (total: ", decimal(outcome.totalWritten), ")\n"));
    if (page->nextCurrent <= current) {
      seams.log.log(join("Next current (", decimal(page->nextCurrent),
                         ") is not greater than current (", decimal(current), "), stopping"));
      break;
    }
    current = page->nextCurrent;
  }
  seams.out.write(join("Completed! Total primes written: ", decimal(outcome.totalWritten), "\n"));
  return outcome;
}

int exitStatusFor(const CrawlOutcome& outcome) { return outcome.gaveUp ? 1 : 0; }

}  // namespace tessik

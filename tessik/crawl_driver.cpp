// The crawl loop: pages through the listing from 0 to the limit, writes each
// page's primes, reports progress, retries failed pages and ends early when
// asked to.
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

  auto giveUp = [&]() {
    seams.log.log(join("Giving up at start value ", decimal(current), " after ", decimal(failures),
                       failures == 1 ? " failed attempt" : " failed attempts"));
    outcome.gaveUp = true;
  };
  // Returns false when current has now failed too often to go on.
  auto afterFailure = [&]() {
    ++failures;
    if (failures >= seams.policy.maxAttempts) {
      giveUp();
      return false;
    }
    seams.pauser.pause(pauseAfterFailures(seams.policy, failures));
    return true;
  };

  while (current < maxPrimes) {
    if (seams.stop.requested()) {
      outcome.interrupted = true;
      break;
    }
    seams.out.write(join("Processing primes starting from: ", decimal(current), "\n"));
    Result<PrimePage> page = seams.pages.fetchPrimesPage(current);
    if (!page) {
      // A fetch cut short by the stop is no failure of the listing's.
      if (seams.stop.requested()) {
        outcome.interrupted = true;
        break;
      }
      seams.log.log(
          join("Error fetching page starting at ", decimal(current), ": ", page.error().message()));
      if (!afterFailure()) break;
      continue;
    }
    if (const WriteStatus written = seams.sink.writePrimesToFile(page->primes); !written.ok()) {
      seams.log.log(join("Error writing primes to file: ", written.error().message()));
      if (written.isPermanent()) {
        ++failures;
        giveUp();
        break;
      }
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
  if (outcome.interrupted) {
    seams.log.log(join("Interrupted, stopping before start value ", decimal(current)));
  }
  seams.out.write(join("Completed! Total primes written: ", decimal(outcome.totalWritten), "\n"));
  return outcome;
}

int exitStatusFor(const CrawlOutcome& outcome) { return outcome.gaveUp ? 1 : 0; }

}  // namespace tessik

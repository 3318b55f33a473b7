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
  std::chrono::milliseconds pause = policy.FirstPause;
  for (int i = 1; i < failures && pause < policy.MaxPause; ++i) pause *= 2;
  return std::min(pause, policy.MaxPause);
}

CrawlOutcome runCrawl(const CrawlSeams& seams) {
  CrawlOutcome outcome;
  std::int64_t current = 0;
  int failures = 0;  // failed attempts in a row at current

  auto giveUp = [&]() {
    seams.Log.log(join("Giving up at start value ", decimal(current), " after ", decimal(failures),
                       failures == 1 ? " failed attempt" : " failed attempts"));
    outcome.GaveUp = true;
  };
  // Returns false when current has now failed too often to go on.
  auto afterFailure = [&]() {
    ++failures;
    if (failures >= seams.Policy.MaxAttempts) {
      giveUp();
      return false;
    }
    seams.Pauses.pause(pauseAfterFailures(seams.Policy, failures));
    return true;
  };

  while (current < maxPrimes) {
    if (seams.Stop.requested()) {
      outcome.Interrupted = true;
      break;
    }
    seams.Out.write(join("Processing primes starting from: ", decimal(current), "\n"));
    Result<PrimePage> page = seams.Pages.fetchPrimesPage(current);
    if (!page) {
      // A fetch cut short by the stop is no failure of the listing's.
      if (seams.Stop.requested()) {
        outcome.Interrupted = true;
        break;
      }
      seams.Log.log(
          join("Error fetching page starting at ", decimal(current), ": ", page.error().message()));
      if (!afterFailure()) break;
      continue;
    }
    if (const WriteStatus written = seams.Sink.writePrimesToFile(page->Primes); !written.ok()) {
      seams.Log.log(join("Error writing primes to file: ", written.error().message()));
      if (written.isPermanent()) {
        ++failures;
        giveUp();
        break;
      }
      if (!afterFailure()) break;
      continue;
    }
    failures = 0;
    const auto count = static_cast<std::int64_t>(page->Primes.size());
    outcome.TotalWritten += count;
    seams.Out.write(
        join("Wrote ", decimal(count), " primes (total: ", decimal(outcome.TotalWritten), ")\n"));
    if (page->NextCurrent <= current) {
      seams.Log.log(join("Next current (", decimal(page->NextCurrent),
                         ") is not greater than current (", decimal(current), "), stopping"));
      break;
    }
    current = page->NextCurrent;
  }
  if (outcome.Interrupted) {
    seams.Log.log(join("Interrupted, stopping before start value ", decimal(current)));
  }
  seams.Out.write(join("Completed! Total primes written: ", decimal(outcome.TotalWritten), "\n"));
  return outcome;
}

int exitStatusFor(const CrawlOutcome& outcome) { return outcome.GaveUp ? 1 : 0; }

}  // namespace tessik

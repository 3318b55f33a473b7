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

// Whether the loop asks for another page after this one: the next start
// value, or the same one again after a failure.
enum class AfterPage { goOn, stop };

// One crawl's walk through the listing. current is the start value asked for
// next; failures counts the failed attempts in a row at it and is 0 again
// once a page of it is written.
class Crawl {
 public:
  explicit Crawl(const CrawlSeams& seams) : seams_(seams) {}

  CrawlOutcome run() {
    while (current_ < maxPrimes) {
      if (seams_.Stop.requested()) {
        outcome_.Interrupted = true;
        break;
      }
      if (crawlPage() == AfterPage::stop) break;
    }
    if (outcome_.Interrupted) {
      seams_.Log.log(join("Interrupted, stopping before start value ", decimal(current_)));
    }
    seams_.Out.write(
        join("Completed! Total primes written: ", decimal(outcome_.TotalWritten), "\n"));
    return outcome_;
  }

 private:
  AfterPage crawlPage() {
    seams_.Out.write(join("Processing primes starting from: ", decimal(current_), "\n"));
    Result<PrimePage> page = seams_.Pages.fetchPrimesPage(current_);
    if (!page) return fetchFailed(page.error());
    if (const WriteStatus written = seams_.Sink.writePrimesToFile(page->Primes); !written.ok()) {
      return writeFailed(written);
    }
    return pageWritten(*page);
  }

  AfterPage fetchFailed(const Error& error) {
    // A fetch cut short by the stop is no failure of the listing's.
    if (seams_.Stop.requested()) {
      outcome_.Interrupted = true;
      return AfterPage::stop;
    }
    seams_.Log.log(
        join("Error fetching page starting at ", decimal(current_), ": ", error.message()));
    return pauseBeforeRetry();
  }

  AfterPage writeFailed(const WriteStatus& written) {
    seams_.Log.log(join("Error writing primes to file: ", written.error().message()));
    if (!written.isPermanent()) return pauseBeforeRetry();
    ++failures_;
    giveUp();
    return AfterPage::stop;
  }

  AfterPage pageWritten(const PrimePage& page) {
    failures_ = 0;
    const auto count = static_cast<std::int64_t>(page.Primes.size());
    outcome_.TotalWritten += count;
    seams_.Out.write(
        join("Wrote ", decimal(count), " primes (total: ", decimal(outcome_.TotalWritten), ")\n"));
    if (page.NextCurrent <= current_) {
      seams_.Log.log(join("Next current (", decimal(page.NextCurrent),
                          ") is not greater than current (", decimal(current_), "), stopping"));
      return AfterPage::stop;
    }
    current_ = page.NextCurrent;
    return AfterPage::goOn;
  }

  // Counts the failure; stops once current has failed too often to go on.
  AfterPage pauseBeforeRetry() {
    ++failures_;
    if (failures_ >= seams_.Policy.MaxAttempts) {
      giveUp();
      return AfterPage::stop;
    }
    seams_.Pauses.pause(pauseAfterFailures(seams_.Policy, failures_));
    return AfterPage::goOn;
  }

  void giveUp() {
    seams_.Log.log(join("Giving up at start value ", decimal(current_), " after ",
                        decimal(failures_),
                        failures_ == 1 ? " failed attempt" : " failed attempts"));
    outcome_.GaveUp = true;
  }

  const CrawlSeams& seams_;
  CrawlOutcome outcome_;
  std::int64_t current_ = 0;
  int failures_ = 0;
};

}  // namespace

std::chrono::milliseconds pauseAfterFailures(const RetryPolicy& policy, int failures) {
  std::chrono::milliseconds pause = policy.FirstPause;
  for (int i = 1; i < failures && pause < policy.MaxPause; ++i) pause *= 2;
  return std::min(pause, policy.MaxPause);
}

CrawlOutcome runCrawl(const CrawlSeams& seams) { return Crawl(seams).run(); }

int exitStatusFor(const CrawlOutcome& outcome) { return outcome.GaveUp ? 1 : 0; }

}  // namespace tessik

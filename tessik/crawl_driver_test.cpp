/*
 * Plays runCrawl against fakes for its page source, sink, pauser, clock and stop request, then
 * compares the output lines, the start values asked for and the outcome with expected ones. Most
 * cases are rows of Scenario tables, and runScenario builds a fresh set of fakes for each row.
 * Both output streams append to one Transcript, so the order of progress lines relative to log
 * lines is checked as well. The fakes number their calls from 1, and a row picks a call by that
 * number to make a write fail or to raise the stop. The final test checks pauseAfterFailures by
 * itself.
 */
#include "tessik/crawl_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>

namespace tessik {
namespace {

using std::chrono::milliseconds;

// Both streams in the order their lines were produced, tagged "out " or "err ".
class Transcript {
 public:
  class Stream final : public TextSink {
   public:
    Stream(Transcript& transcript, std::string tag) : transcript_(transcript), tag_(tag) {}
    void write(std::string_view text) override {
      // One entry per call, not per newline: the expected vectors match only while each line
      // arrives whole, with its newline, in a single write.
      transcript_.lines.push_back(tag_ + std::string(text));
    }

   private:
    Transcript& transcript_;
    std::string tag_;
  };

  std::vector<std::string> lines;
  // Each stream keeps a reference to this object. A copied Transcript would have streams still
  // appending to the original, so tests create it in place and pass the streams by reference.
  Stream out{*this, "out "};
  Stream err{*this, "err "};
};

// Must agree with the stamp constant below: the two together fix the date and time expected in
// front of each log message.
class FixedClock final : public Clock {
 public:
  std::tm localNow() override {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    // tm_mon counts from 0, so 11 is December, just as tm_year counts from 1900.
    t.tm_mon = 11;
    t.tm_mday = 21;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    return t;
  }
};

// A stop that the fakes below raise at a scripted moment.
class ManualStop final : public StopRequest {
 public:
  bool requested() const override { return raised; }
  // No fake lowers this again, so a stop stays requested for the rest of the crawl, as a real one
  // would.
  bool raised = false;
};

// Raises stop during the call numbered at (from 1; 0: never).
void raiseAt(ManualStop* stop, int at, size_t call) {
  // A null stop is allowed because some tests never connect one to their fakes. The check for at >
  // 0 comes before the cast, so a negative number cannot turn into a huge call number.
  if (stop != nullptr && at > 0 && static_cast<size_t>(at) == call) stop->raised = true;
}

// Returns at once instead of sleeping, so a test can go through minutes of pauses in no time and
// still check their lengths.
class RecordingPauser final : public Pauser {
 public:
  void pause(milliseconds duration) override {
    // Recorded before raiseAt, so that the size is the number of the current call: the first pause
    // is number 1.
    pauses.push_back(duration);
    raiseAt(stop, stopDuring, pauses.size());
  }
  std::vector<milliseconds> pauses;
  ManualStop* stop = nullptr;
  int stopDuring = 0;
};

// Answers requests from a script, one entry per request, and records the
// start values asked for.
class ScriptedPages final : public PageSource {
 public:
  explicit ScriptedPages(std::deque<Result<PrimePage>> script) : script_(std::move(script)) {}
  Result<PrimePage> fetchPrimesPage(std::int64_t start) override {
    // Recorded before the answer is known, so failed requests count too and a repeated start value
    // appears once per attempt.
    starts.push_back(start);
    // The stop is raised before the answer is handed back, as if it came in mid-fetch. The script
    // entry then decides whether that fetch was abandoned or still delivers its page.
    raiseAt(stop, stopDuring, starts.size());
    // ADD_FAILURE marks the test as failed but does not leave the function. The error returned
    // after it keeps front() from being called on an empty deque, which would be undefined.
    if (script_.empty()) {
      ADD_FAILURE() << "unexpected request for " << start;
      return Error("script exhausted");
    }
    Result<PrimePage> next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  std::vector<std::int64_t> starts;
  ManualStop* stop = nullptr;
  int stopDuring = 0;

 private:
  std::deque<Result<PrimePage>> script_;
};

// Keeps every page it accepts; the calls listed in failAt (from 1) fail as a
// full disk does, those in failPermanentlyAt as a directory in the way does.
class ScriptedSink final : public PrimeSink {
 public:
  // The numbers count every call to the sink, failed ones included. With {1} the first write fails
  // and its repeat, call 2, succeeds. Requests whose fetch failed never reach the sink and take no
  // number.
  std::vector<int> failAt;
  std::vector<int> failPermanentlyAt;
  std::vector<std::vector<std::string>> written;
  int calls = 0;
  ManualStop* stop = nullptr;
  int stopDuring = 0;

  WriteStatus writePrimesToFile(const std::vector<std::string>& primes) override {
    ++calls;
    raiseAt(stop, stopDuring, static_cast<size_t>(calls));
    // Checked before the permanent list, so a call named in both fails as retryable. Either
    // failure returns before the page is kept, which models a write that leaves nothing behind.
    if (std::find(failAt.begin(), failAt.end(), calls) != failAt.end()) {
      return WriteStatus::retryable(
          Error("failed to write prime to file: write primes.txt: no space left on device"));
    }
    if (std::find(failPermanentlyAt.begin(), failPermanentlyAt.end(), calls) !=
        failPermanentlyAt.end()) {
      return WriteStatus::permanent(
          Error("failed to open output file: open primes.txt: is a directory"));
    }
    written.push_back(primes);
    return {};
  }
};

// nextCurrent is the start value the crawl moves on to. A value not greater than the current one
// makes it stop after writing this page.
Result<PrimePage> page(std::vector<std::string> primes, std::int64_t nextCurrent) {
  return PrimePage{std::move(primes), nextCurrent};
}

Result<PrimePage> failure(const std::string& message) { return Error(message); }

// Holds the stream tag as well as the time, so a log message sent to the wrong stream does not
// match.
constexpr const char* stamp = "err 2026/12/21 09:05:07 ";

std::string logged(const std::string& message) { return stamp + message + "\n"; }
std::string printed(const std::string& line) { return "out " + line + "\n"; }

// The order of the fields matters. The shorter rows fill them by position up to expectedGaveUp and
// leave the rest at their defaults, and rows with named fields must name them in this order. New
// fields therefore belong after expectedGaveUp, with a default value.
struct Scenario {
  const char* name;
  std::deque<Result<PrimePage>> script;
  std::vector<int> sinkFailAt = {};
  std::vector<std::string> expectedLines;
  std::vector<std::int64_t> expectedStarts;
  std::int64_t expectedTotal;
  bool expectedGaveUp;
  std::vector<int> sinkFailPermanentlyAt = {};
  // The fetch, write or pause (from 1) during which a stop is asked for.
  int stopDuringFetch = 0;
  int stopDuringWrite = 0;
  int stopDuringPause = 0;
  bool expectedInterrupted = false;
  int expectedPauses = -1;  // -1: not checked
};

// Takes the scenario by non-const reference because it moves the script out, so each scenario can
// be run only once.
void runScenario(Scenario& s) {
  SCOPED_TRACE(s.name);
  Transcript transcript;
  FixedClock clock;
  Logger logger(clock, transcript.err);
  ManualStop stop;
  RecordingPauser pauser;
  pauser.stop = &stop;
  pauser.stopDuring = s.stopDuringPause;
  ScriptedPages pages(std::move(s.script));
  pages.stop = &stop;
  pages.stopDuring = s.stopDuringFetch;
  ScriptedSink sink;
  sink.failAt = s.sinkFailAt;
  sink.failPermanentlyAt = s.sinkFailPermanentlyAt;
  sink.stop = &stop;
  sink.stopDuring = s.stopDuringWrite;
  // Three attempts keep the scripts that give up short. Doubling a pause of zero gives zero, so
  // the growth of the pauses is left to a test with the default policy.
  const RetryPolicy policy{
      .MaxAttempts = 3, .FirstPause = milliseconds(0), .MaxPause = milliseconds(0)};
  // The seams are filled by position and mostly hold references, so the fakes can be examined
  // after the crawl returns.
  const CrawlOutcome outcome =
      runCrawl({pages, sink, transcript.out, logger, pauser, stop, policy});
  EXPECT_EQ(transcript.lines, s.expectedLines);
  EXPECT_EQ(pages.starts, s.expectedStarts);
  EXPECT_EQ(outcome.TotalWritten, s.expectedTotal);
  EXPECT_EQ(outcome.GaveUp, s.expectedGaveUp);
  EXPECT_EQ(outcome.Interrupted, s.expectedInterrupted);
  // An interrupted outcome is expected to map to 0 here as well, since only GaveUp calls for 1.
  EXPECT_EQ(exitStatusFor(outcome), s.expectedGaveUp ? 1 : 0);
  if (s.expectedPauses >= 0) {
    EXPECT_EQ(pauser.pauses.size(), static_cast<size_t>(s.expectedPauses));
  }
}

// The crawl has two normal ends. Reaching the limit is silent: a next start of 1000000 ends it,
// while 999999 still asks for one more page and keeps its primes above the limit. A next start
// that does not advance ends it with a log line, after the page is written.
TEST(RunCrawl, EndsAtTheLimitOrTheStopRule) {
  constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
  // What adding 1 to the largest value wraps to. A listing that does so must end the crawl through
  // the stop rule rather than send it to a negative start value.
  constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();
  Scenario scenarios[] = {
      {"next start exactly at the limit ends without the stop line",
       {page({"2", "3"}, 500000), page({"999983"}, 1000000)},
       {},
       {printed("Processing primes starting from: 0"), printed("Wrote 2 primes (total: 2)"),
        printed("Processing primes starting from: 500000"), printed("Wrote 1 primes (total: 3)"),
        printed("Completed! Total primes written: 3")},
       {0, 500000},
       3,
       false},
      {"next start just below the limit asks once more and writes it all",
       {page({"2"}, 999999), page({"1000003", "1000033"}, 1000034)},
       {},
       {printed("Processing primes starting from: 0"), printed("Wrote 1 primes (total: 1)"),
        printed("Processing primes starting from: 999999"), printed("Wrote 2 primes (total: 3)"),
        printed("Completed! Total primes written: 3")},
       {0, 999999},
       3,
       false},
      {"next start equal to current writes, then stops",
       {page({"2", "3", "5"}, 7), page({"7"}, 7)},
       {},
       {printed("Processing primes starting from: 0"), printed("Wrote 3 primes (total: 3)"),
        printed("Processing primes starting from: 7"), printed("Wrote 1 primes (total: 4)"),
        logged("Next current (7) is not greater than current (7), stopping"),
        printed("Completed! Total primes written: 4")},
       {0, 7},
       4,
       false},
      {"no next start on the first page",
       {page({"2"}, 0)},
       {},
       {printed("Processing primes starting from: 0"), printed("Wrote 1 primes (total: 1)"),
        logged("Next current (0) is not greater than current (0), stopping"),
        printed("Completed! Total primes written: 1")},
       {0},
       1,
       false},
      {"a wrapped next start is not greater",
       {page({"2"}, 100), page({std::to_string(maxInt)}, minInt)},
       {},
       {printed("Processing primes starting from: 0"), printed("Wrote 1 primes (total: 1)"),
        printed("Processing primes starting from: 100"), printed("Wrote 1 primes (total: 2)"),
        logged("Next current (-9223372036854775808) is not greater than current (100), stopping"),
        printed("Completed! Total primes written: 2")},
       {0, 100},
       2,
       false},
      {"a page far beyond the limit ends the crawl after it",
       {page({"2"}, maxInt)},
       {},
       {printed("Processing primes starting from: 0"), printed("Wrote 1 primes (total: 1)"),
        printed("Completed! Total primes written: 1")},
       {0},
       1,
       false},
  };
  for (auto& s : scenarios) runScenario(s);
}

// In the row with both kinds of failure, the fetch error and the write error at 0 make two
// failures, and the third attempt succeeds. Errors b and c at 3 are then failures one and two of a
// new count. Without the reset, b would be the third and the crawl would give up. A failed write
// adds nothing to the total, so a page written on its repeat counts once.
TEST(RunCrawl, RepeatsAFailedStartValue) {
  Scenario scenarios[] = {
      {"fetch fails once",
       {page({"2", "3"}, 4), failure("unexpected status code: 500"), page({"5", "7"}, 1000000)},
       {},
       {printed("Processing primes starting from: 0"), printed("Wrote 2 primes (total: 2)"),
        printed("Processing primes starting from: 4"),
        logged("Error fetching page starting at 4: unexpected status code: 500"),
        printed("Processing primes starting from: 4"), printed("Wrote 2 primes (total: 4)"),
        printed("Completed! Total primes written: 4")},
       {0, 4, 4},
       4,
       false},
      {"write fails once: the page is fetched again and counted once",
       {page({"2", "3"}, 1000000), page({"2", "3"}, 1000000)},
       {1},
       {printed("Processing primes starting from: 0"),
        logged("Error writing primes to file: failed to write prime to file: write primes.txt: "
               "no space left on device"),
        printed("Processing primes starting from: 0"), printed("Wrote 2 primes (total: 2)"),
        printed("Completed! Total primes written: 2")},
       {0, 0},
       2,
       false},
      {"failures of both kinds share the attempt count and it resets after a success",
       {failure("a"), page({"2"}, 3), page({"2"}, 3), failure("b"), failure("c"),
        page({"3"}, 1000000)},
       {1},
       {printed("Processing primes starting from: 0"),
        logged("Error fetching page starting at 0: a"),
        printed("Processing primes starting from: 0"),
        logged("Error writing primes to file: failed to write prime to file: write primes.txt: "
               "no space left on device"),
        printed("Processing primes starting from: 0"), printed("Wrote 1 primes (total: 1)"),
        printed("Processing primes starting from: 3"),
        logged("Error fetching page starting at 3: b"),
        printed("Processing primes starting from: 3"),
        logged("Error fetching page starting at 3: c"),
        printed("Processing primes starting from: 3"), printed("Wrote 1 primes (total: 2)"),
        printed("Completed! Total primes written: 2")},
       {0, 0, 0, 3, 3, 3},
       2,
       false},
      {"the last allowed attempt fails: give up, still print the total",
       {page({"2"}, 3), failure("x"), failure("y"), failure("z")},
       {},
       {printed("Processing primes starting from: 0"), printed("Wrote 1 primes (total: 1)"),
        printed("Processing primes starting from: 3"),
        logged("Error fetching page starting at 3: x"),
        printed("Processing primes starting from: 3"),
        logged("Error fetching page starting at 3: y"),
        printed("Processing primes starting from: 3"),
        logged("Error fetching page starting at 3: z"),
        logged("Giving up at start value 3 after 3 failed attempts"),
        printed("Completed! Total primes written: 1")},
       {0, 3, 3, 3},
       1,
       true},
  };
  for (auto& s : scenarios) runScenario(s);
}

// The policy would allow three attempts, but a permanent failure ends the crawl without using them
// up. Earlier failures at the same start value still count: a failed fetch followed by such a
// write is reported as 2 attempts, with one pause, the one after the fetch. The log line also
// switches between "attempt" and "attempts".
TEST(RunCrawl, AWriteFailureThatNoRepeatMendsEndsTheCrawlAtOnce) {
  const std::string directory =
      "Error writing primes to file: failed to open output file: open primes.txt: is a directory";
  Scenario scenarios[] = {
      {.name = "on a later page, with no pause and no further request",
       .script = {page({"2"}, 3), page({"3"}, 5)},
       .expectedLines = {printed("Processing primes starting from: 0"),
                         printed("Wrote 1 primes (total: 1)"),
                         printed("Processing primes starting from: 3"), logged(directory),
                         logged("Giving up at start value 3 after 1 failed attempt"),
                         printed("Completed! Total primes written: 1")},
       .expectedStarts = {0, 3},
       .expectedTotal = 1,
       .expectedGaveUp = true,
       .sinkFailPermanentlyAt = {2},
       .expectedPauses = 0},
      {.name = "after a failed fetch of the same start value, which counts",
       .script = {failure("a"), page({"2"}, 3)},
       .expectedLines = {printed("Processing primes starting from: 0"),
                         logged("Error fetching page starting at 0: a"),
                         printed("Processing primes starting from: 0"), logged(directory),
                         logged("Giving up at start value 0 after 2 failed attempts"),
                         printed("Completed! Total primes written: 0")},
       .expectedStarts = {0, 0},
       .expectedTotal = 0,
       .expectedGaveUp = true,
       .sinkFailPermanentlyAt = {1},
       .expectedPauses = 1},
  };
  for (auto& s : scenarios) runScenario(s);
}

TEST(RunCrawl, AStopEndsTheCrawlBetweenPages) {
  // Stands for the error of a fetch cut short by the stop. The first row expects it nowhere in the
  // output, because an abandoned fetch is not a failure to report or retry.
  const std::string abandoned = "failed to send request: Post \"URL\": Callback aborted";
  // The start value in the log line is the first one not written: 3 when the fetch at 3 is
  // abandoned, but 5 when that page still arrives. In the last row the next start is already at
  // the limit, so the crawl counts as finished and Interrupted stays false.
  Scenario scenarios[] = {
      {.name = "during a fetch that is abandoned: nothing logged of it, nothing retried",
       .script = {page({"2"}, 3), failure(abandoned)},
       .expectedLines = {printed("Processing primes starting from: 0"),
                         printed("Wrote 1 primes (total: 1)"),
                         printed("Processing primes starting from: 3"),
                         logged("Interrupted, stopping before start value 3"),
                         printed("Completed! Total primes written: 1")},
       .expectedStarts = {0, 3},
       .expectedTotal = 1,
       .expectedGaveUp = false,
       .stopDuringFetch = 2,
       .expectedInterrupted = true,
       .expectedPauses = 0},
      {.name = "during a fetch that still brings its page: the page is written",
       .script = {page({"2"}, 3), page({"3"}, 5)},
       .expectedLines = {printed("Processing primes starting from: 0"),
                         printed("Wrote 1 primes (total: 1)"),
                         printed("Processing primes starting from: 3"),
                         printed("Wrote 1 primes (total: 2)"),
                         logged("Interrupted, stopping before start value 5"),
                         printed("Completed! Total primes written: 2")},
       .expectedStarts = {0, 3},
       .expectedTotal = 2,
       .expectedGaveUp = false,
       .stopDuringFetch = 2,
       .expectedInterrupted = true},
      {.name = "during a write: the page is finished and counted",
       .script = {page({"2", "3"}, 5)},
       .expectedLines = {printed("Processing primes starting from: 0"),
                         printed("Wrote 2 primes (total: 2)"),
                         logged("Interrupted, stopping before start value 5"),
                         printed("Completed! Total primes written: 2")},
       .expectedStarts = {0},
       .expectedTotal = 2,
       .expectedGaveUp = false,
       .stopDuringWrite = 1,
       .expectedInterrupted = true},
      {.name = "during the pause after a failed write: no further attempt",
       .script = {page({"2"}, 5)},
       .sinkFailAt = {1},
       .expectedLines = {printed("Processing primes starting from: 0"),
                         logged("Error writing primes to file: failed to write prime to file: "
                                "write primes.txt: no space left on device"),
                         logged("Interrupted, stopping before start value 0"),
                         printed("Completed! Total primes written: 0")},
       .expectedStarts = {0},
       .expectedTotal = 0,
       .expectedGaveUp = false,
       .stopDuringPause = 1,
       .expectedInterrupted = true,
       .expectedPauses = 1},
      {.name = "during the last page: the crawl has ended anyway",
       .script = {page({"999983"}, 1000000)},
       .expectedLines = {printed("Processing primes starting from: 0"),
                         printed("Wrote 1 primes (total: 1)"),
                         printed("Completed! Total primes written: 1")},
       .expectedStarts = {0},
       .expectedTotal = 1,
       .expectedGaveUp = false,
       .stopDuringWrite = 1},
  };
  for (auto& s : scenarios) runScenario(s);
}

// Percent signs would be altered if the message were used as a format string, and a zero byte
// would cut it short if it were handled as a C string.
TEST(RunCrawl, MessagesAreCopiedWhole) {
  Transcript transcript;
  FixedClock clock;
  Logger logger(clock, transcript.err);
  RecordingPauser pauser;
  // The explicit length covers all 13 characters, including the embedded zero byte. Without it the
  // string would end before that byte, after 8 characters.
  const std::string odd("100% %d \0 end", 13);
  // The second page names 0 as the next start, which is not greater than the current 0, so the
  // crawl ends there and needs no more script.
  ScriptedPages pages({failure(odd), page({"2"}, 0)});
  ScriptedSink sink;
  ManualStop stop;
  runCrawl({pages, sink, transcript.out, logger, pauser, stop, RetryPolicy{}});
  // Stops the test before lines[1] is read out of range. Entry 0 is the progress line of the first
  // attempt.
  ASSERT_GE(transcript.lines.size(), 2u);
  // The parentheses make the inner sum a std::string first; adding stamp directly to the literal
  // would be adding two pointers, which does not compile.
  EXPECT_EQ(transcript.lines[1], stamp + ("Error fetching page starting at 0: " + odd) + "\n");
}

// Uses the default policy: ten failures leave nine pauses between them. They double from 1000 ms
// to 32000 ms, and the next doubling, 64000, is cut to the ceiling of 60000.
TEST(RunCrawl, PausesGrowBetweenAttempts) {
  Transcript transcript;
  FixedClock clock;
  Logger logger(clock, transcript.err);
  RecordingPauser pauser;
  std::deque<Result<PrimePage>> script;
  // Exactly as many entries as the default MaxAttempts. An eleventh request would find the script
  // empty and fail the test, so a change to that default needs a change here.
  for (int i = 0; i < 10; ++i) script.push_back(failure("down"));
  ScriptedPages pages(std::move(script));
  ScriptedSink sink;
  ManualStop stop;
  const CrawlOutcome outcome =
      runCrawl({pages, sink, transcript.out, logger, pauser, stop, RetryPolicy{}});
  EXPECT_TRUE(outcome.GaveUp);
  EXPECT_EQ(pages.starts.size(), 10u);
  // No pause after the last attempt: the crawl gives up at once.
  const std::vector<milliseconds> expected = {
      milliseconds(1000),  milliseconds(2000),  milliseconds(4000),
      milliseconds(8000),  milliseconds(16000), milliseconds(32000),
      milliseconds(60000), milliseconds(60000), milliseconds(60000)};
  EXPECT_EQ(pauser.pauses, expected);
}

// With a first pause of 3 ms the sequence is 3, 6, 12, and then 24, which is cut to 20. The
// ceiling is deliberately not a doubling of 3, so reaching it exactly shows that the cap was
// applied.
TEST(PauseAfterFailures, DoublesUpToTheCeilingWithoutOverflow) {
  const RetryPolicy policy{
      .MaxAttempts = 1000, .FirstPause = milliseconds(3), .MaxPause = milliseconds(20)};
  EXPECT_EQ(pauseAfterFailures(policy, 1), milliseconds(3));
  EXPECT_EQ(pauseAfterFailures(policy, 3), milliseconds(12));
  EXPECT_EQ(pauseAfterFailures(policy, 4), milliseconds(20));
  // Doubling 998 times would far exceed a 64-bit count, so the ceiling has to take effect while
  // doubling and not only on the final value.
  EXPECT_EQ(pauseAfterFailures(policy, 999), milliseconds(20));
}

}  // namespace
}  // namespace tessik

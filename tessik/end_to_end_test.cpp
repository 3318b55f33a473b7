// Runs the real crawler binary against the local listing service binary,
// reached through HTTP_PROXY as a user's proxy would be.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tessik/crawl_driver.h"
#include "tessik/listing_service/http_server.h"
#include "tessik/listing_service/listing_service.h"
#include "tessik/page_client.h"
#include "tessik/prime_writer.h"
#include "tessik/testing/subprocess.h"
#include "tessik/testing/test_support.h"

extern char** environ;

namespace tessik {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedWorkDir;
using testing::Subprocess;

// The listing as the crawl should see it, worked out here from a sieve of
// our own: pages of 600 primes, each starting just after the last prime of
// the one before, for every start value below the limit.
std::vector<std::vector<std::uint32_t>> expectedPages() {
  constexpr std::uint32_t sieveLimit = 1100000;
  std::vector<char> composite(sieveLimit, 0);
  std::vector<std::uint32_t> primes;
  for (std::uint32_t n = 2; n < sieveLimit; ++n) {
    if (composite[n]) continue;
    primes.push_back(n);
    for (std::uint64_t m = std::uint64_t{n} * n; m < sieveLimit; m += n) composite[m] = 1;
  }
  std::vector<std::vector<std::uint32_t>> pages;
  std::int64_t start = 0;
  size_t next = 0;
  while (start < 1000000) {
    while (primes[next] < start) ++next;
    pages.emplace_back(primes.begin() + static_cast<std::ptrdiff_t>(next),
                       primes.begin() + static_cast<std::ptrdiff_t>(next + 600));
    start = pages.back().back() + 1;
  }
  return pages;
}

std::string fileTextOf(const std::vector<std::vector<std::uint32_t>>& pages) {
  std::string text;
  for (const auto& page : pages) {
    for (std::uint32_t p : page) text += std::to_string(p) + "\n";
  }
  return text;
}

// Progress lines of a run in which the pages at the starts in repeated were
// each requested once more before they succeeded.
std::string stdoutOf(const std::vector<std::vector<std::uint32_t>>& pages,
                     const std::vector<std::int64_t>& repeated = {}) {
  std::string text;
  std::int64_t start = 0, total = 0;
  for (const auto& page : pages) {
    for (std::int64_t r : repeated) {
      if (r == start) text += "Processing primes starting from: " + std::to_string(start) + "\n";
    }
    text += "Processing primes starting from: " + std::to_string(start) + "\n";
    total += static_cast<std::int64_t>(page.size());
    text +=
        "Wrote " + std::to_string(page.size()) + " primes (total: " + std::to_string(total) + ")\n";
    start = page.back() + 1;
  }
  return text + "Completed! Total primes written: " + std::to_string(total) + "\n";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// This process's environment without any proxy setting, plus extra.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    const std::string name(e.substr(0, e.find('=')));
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with("_proxy")) continue;
    env.emplace_back(e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Both programs end within milliseconds of SIGTERM; one that does not is
// killed rather than left to hang the test.
constexpr std::chrono::milliseconds stopGrace{5000};

// The listing service binary, started on a free port and stopped at the end.
class ListingServiceProcess {
 public:
  explicit ListingServiceProcess(const std::vector<std::string>& flags)
      : process_(LISTING_SERVICE_BINARY, flags, fs::current_path().string(), environmentWith({})) {
    const std::string line = process_.readStdoutLine();
    port_ = std::stoi(line);
  }
  ~ListingServiceProcess() { process_.stop(stopGrace); }
  std::string proxyUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  Subprocess process_;
  int port_ = 0;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult runTessik(const ListingServiceProcess& service, const fs::path& dir) {
  Subprocess tessik(TESSIK_BINARY, {}, dir.string(),
                    environmentWith({"HTTP_PROXY=" + service.proxyUrl()}));
  const int status = tessik.wait();
  return {status, tessik.stdoutText(), tessik.stderrText()};
}

// True when line starts with a "YYYY/MM/DD HH:MM:SS " stamp.
bool hasStamp(const std::string& line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// The messages of the log lines, after checking each line's stamp.
std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> messages;
  for (const auto& line : lines(err)) {
    EXPECT_TRUE(hasStamp(line)) << line;
    messages.push_back(line.size() > 20 ? line.substr(20) : "");
  }
  return messages;
}

TEST(EndToEnd, CrawlsTheWholeListingAndAppendsOnEachRun) {
  const auto pages = expectedPages();
  ScopedWorkDir dir;
  ListingServiceProcess service({});

  const RunResult first = runTessik(service, dir.path());
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, stdoutOf(pages));
  EXPECT_EQ(first.err, "");
  const std::string once = readFile(dir.path() / "primes.txt");
  EXPECT_EQ(once, fileTextOf(pages));

  // Every prime below the limit, once and in order, whatever the oracle says.
  std::int64_t previous = -1, belowLimit = 0;
  for (const auto& line : lines(once)) {
    const std::int64_t value = std::stoll(line);
    ASSERT_GT(value, previous);
    previous = value;
    if (value < 1000000) ++belowLimit;
  }
  EXPECT_EQ(belowLimit, 78498);
  EXPECT_GT(previous, 1000000);

  const RunResult second = runTessik(service, dir.path());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(readFile(dir.path() / "primes.txt"), once + once);
}

TEST(EndToEnd, RedirectedAndCompressedListingsCrawlTheSame) {
  const auto pages = expectedPages();
  const std::vector<std::vector<std::string>> variants = {
      {"--redirect", "302"}, {"--redirect", "307", "--gzip"}, {"--redirect", "308"}};
  for (const auto& flags : variants) {
    SCOPED_TRACE(flags[1]);
    ScopedWorkDir dir;
    ListingServiceProcess service(flags);
    const RunResult run = runTessik(service, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, stdoutOf(pages));
    EXPECT_EQ(readFile(dir.path() / "primes.txt"), fileTextOf(pages));
  }
}

TEST(EndToEnd, PagesThatFailOnceAreRequestedAgainAndWrittenOnce) {
  const auto pages = expectedPages();
  // The start values of the fourth and seventh pages.
  const std::int64_t failing = pages[2].back() + 1;
  const std::int64_t dropped = pages[5].back() + 1;
  ScopedWorkDir dir;
  ListingServiceProcess service(
      {"--fail-once", std::to_string(failing), "--drop-once", std::to_string(dropped), "--gzip"});
  const RunResult run = runTessik(service, dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, stdoutOf(pages, {failing, dropped}));
  const auto messages = logMessages(run.err);
  ASSERT_EQ(messages.size(), 2u) << run.err;
  EXPECT_EQ(messages[0], "Error fetching page starting at " + std::to_string(failing) +
                             ": unexpected status code: 500");
  const std::string dropPrefix = "Error fetching page starting at " + std::to_string(dropped) +
                                 ": failed to read response body: ";
  EXPECT_EQ(messages[1].substr(0, dropPrefix.size()), dropPrefix) << messages[1];
  EXPECT_EQ(readFile(dir.path() / "primes.txt"), fileTextOf(pages));
}

TEST(EndToEnd, AFullDiskIsLoggedAndThePageRequestedAgain) {
  ScopedWorkDir dir;
  fs::create_symlink("/dev/full", "primes.txt");
  ListingServiceProcess service({});
  Subprocess tessik(TESSIK_BINARY, {}, dir.path().string(),
                    environmentWith({"HTTP_PROXY=" + service.proxyUrl()}));
  // The crawl would go on trying for minutes; one failure and the start of
  // the next attempt are all this needs, so the crawler is stopped then.
  EXPECT_EQ(tessik.readStdoutLine(), "Processing primes starting from: 0\n");
  EXPECT_EQ(tessik.readStdoutLine(), "Processing primes starting from: 0\n");
  tessik.readStderrLines(1);
  tessik.stop(stopGrace);
  EXPECT_EQ(logMessages(tessik.stderrText()).at(0),
            "Error writing primes to file: failed to write prime to file: write primes.txt: no "
            "space left on device");
  EXPECT_EQ(tessik.stdoutText().find("Wrote"), std::string::npos);
}

// True when this process may mount file systems in a mount namespace of its
// own, with the unshare and mount programs at hand.
bool canMountPrivately() {
  return ::geteuid() == 0 && fs::exists("/usr/bin/unshare") && fs::exists("/bin/mount");
}

// Runs tessik in dir/disk with a tmpfs mounted there (mount options as
// given) in a private mount namespace, so nothing outside sees it, and
// filler bytes of it taken before the crawl starts. A shell around the
// crawler copies primes.txt out to dir/final.txt afterwards, since the tmpfs
// goes with the namespace, and exits with the crawler's status.
Subprocess tessikOnTmpfs(const ListingServiceProcess& service, const fs::path& dir,
                         const std::string& mountOptions, size_t filler) {
  fs::create_directory(dir / "disk");
  const std::string script =
      "set -e; mount -t tmpfs -o \"$1\" tmpfs disk; cd disk;"
      " if [ \"$2\" -gt 0 ]; then head -c \"$2\" /dev/zero >filler; fi;"
      " set +e; \"$3\"; status=$?; cp primes.txt ../final.txt 2>/dev/null; exit $status";
  return Subprocess(
      "/usr/bin/unshare",
      {"-m", "/bin/sh", "-c", script, "sh", mountOptions, std::to_string(filler), TESSIK_BINARY},
      dir.string(), environmentWith({"HTTP_PROXY=" + service.proxyUrl()}));
}

TEST(EndToEnd, OutputThatNoRepeatCanWriteEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // nullptr: a read-only tmpfs, root only
    std::string expectedMessage;
  };
  const Case cases[] = {
      {"a directory in the way", [] { fs::create_directory("primes.txt"); },
       "Error writing primes to file: failed to open output file: open primes.txt: is a "
       "directory"},
      {"a read-only file system", nullptr,
       "Error writing primes to file: failed to open output file: open primes.txt: read-only "
       "file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkDir dir;
    ListingServiceProcess service({});
    RunResult run;
    if (c.prepare) {
      c.prepare();
      run = runTessik(service, dir.path());
    } else {
      if (!canMountPrivately()) continue;
      Subprocess tessik = tessikOnTmpfs(service, dir.path(), "ro,size=64k", 0);
      run.status = tessik.wait();
      run.out = tessik.stdoutText();
      run.err = tessik.stderrText();
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Processing primes starting from: 0\nCompleted! Total primes written: 0\n");
    EXPECT_EQ(logMessages(run.err),
              (std::vector<std::string>{c.expectedMessage,
                                        "Giving up at start value 0 after 1 failed attempt"}));
  }
}

TEST(EndToEnd, ADiskThatFillsAndRecoversLosesNothing) {
  const auto pages = expectedPages();
  ScopedWorkDir dir;
  fs::create_symlink("/dev/full", "primes.txt");
  ListingServiceProcess service({});
  Subprocess tessik(TESSIK_BINARY, {}, dir.path().string(),
                    environmentWith({"HTTP_PROXY=" + service.proxyUrl()}));
  // Two failed writes of the first page; during the pause that follows the
  // disk has room again.
  tessik.readStderrLines(2);
  fs::remove("primes.txt");
  EXPECT_EQ(tessik.wait(), 0);
  const auto messages = logMessages(tessik.stderrText());
  ASSERT_GE(messages.size(), 2u);
  for (const auto& message : messages) {
    EXPECT_EQ(message,
              "Error writing primes to file: failed to write prime to file: write primes.txt: no "
              "space left on device");
  }
  // Nothing reached the full disk, so the file is the whole listing once.
  EXPECT_EQ(readFile(dir.path() / "primes.txt"), fileTextOf(pages));
  EXPECT_EQ(tessik.stdoutText(), stdoutOf(pages, std::vector<std::int64_t>(messages.size(), 0)));
}

// The number of whole pages at the head of text: the listing's first pages,
// each once and in order, or npos when text holds anything else.
size_t wholePagesIn(const std::string& text, const std::vector<std::vector<std::uint32_t>>& pages) {
  std::string prefix;
  for (size_t k = 0; k <= pages.size(); ++k) {
    if (prefix == text) return k;
    if (k == pages.size() || !text.starts_with(prefix)) break;
    prefix += fileTextOf({pages[k]});
  }
  return std::string::npos;
}

// The start value of the page numbered k (from 0).
std::int64_t startOf(const std::vector<std::vector<std::uint32_t>>& pages, size_t k) {
  return k == 0 ? 0 : pages[k - 1].back() + 1;
}

// The first page that does not fit in whole behind the ones before within
// room bytes.
size_t firstPageBeyond(const std::vector<std::vector<std::uint32_t>>& pages, size_t room) {
  size_t used = 0;
  for (size_t k = 0; k < pages.size(); ++k) {
    used += fileTextOf({pages[k]}).size();
    if (used > room) return k;
  }
  return pages.size();
}

TEST(EndToEnd, ACrawlOntoASmallDiskKeepsOnlyWholePagesAndTheRepeatWritesThePageOnce) {
  if (!canMountPrivately()) GTEST_SKIP() << "a private tmpfs needs root";
  const auto pages = expectedPages();
  // A 1 MiB tmpfs less a filler leaves 64 KiB for primes.txt; the whole
  // listing needs about eight times that.
  constexpr size_t disk = 1024 * 1024, room = 64 * 1024;
  const size_t failing = firstPageBeyond(pages, room);
  ScopedWorkDir dir;
  ListingServiceProcess service({});
  Subprocess shell = tessikOnTmpfs(service, dir.path(), "size=1m", disk - room);
  // The file as the failed write left it, seen through the shell's working
  // directory, which is on the tmpfs. The crawler pauses a second before it
  // tries again, so the file holds still meanwhile.
  shell.readStderrLines(1);
  const fs::path onDisk = "/proc/" + std::to_string(shell.pid()) + "/cwd";
  EXPECT_EQ(wholePagesIn(readFile(onDisk / "primes.txt"), pages), failing);
  fs::remove(onDisk / "filler");

  EXPECT_EQ(shell.wait(), 0);
  EXPECT_EQ(logMessages(shell.stderrText()),
            std::vector<std::string>{"Error writing primes to file: failed to write prime to "
                                     "file: write primes.txt: no space left on device"});
  EXPECT_EQ(shell.stdoutText(), stdoutOf(pages, {startOf(pages, failing)}));
  // Counted rather than compared, so that a failure prints a number, not a
  // diff of two half-megabyte texts.
  EXPECT_EQ(wholePagesIn(readFile(dir.path() / "final.txt"), pages), pages.size());
}

class StringSink final : public TextSink {
 public:
  void write(std::string_view text) override { text_ += text; }
  std::string text_;
};

// Lifts the file-size limit at the first pause, as room coming back would.
class LimitLiftingPauser final : public Pauser {
 public:
  void pause(std::chrono::milliseconds) override {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
};

class NoPause final : public Pauser {
 public:
  void pause(std::chrono::milliseconds) override {}
};

class NeverStop final : public StopRequest {
 public:
  bool requested() const override { return false; }
};

TEST(EndToEnd, AWriteFailingPartWayIsTakenBackAndThePageWrittenOnceMore) {
  const auto pages = expectedPages();
  // Small enough that the limit falls inside a page, not between two.
  constexpr size_t limit = 10000;
  const size_t failing = firstPageBeyond(pages, limit);
  ASSERT_LT(failing, pages.size());
  ScopedWorkDir dir;
  ListingServiceProcess service({});
  // In a child, whose limit is its own; with SIGXFSZ ignored, a write past
  // the limit fails with EFBIG after writing what fits.
  const testing::ForkedRun run = testing::runForked([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit fileSize{};
    ::getrlimit(RLIMIT_FSIZE, &fileSize);
    fileSize.rlim_cur = limit;
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) return "setrlimit failed";
    ClientSettings settings;
    settings.Proxy = {service.proxyUrl(), ""};
    auto client = PageClient::create(settings);
    if (!client) return client.error().message();
    PrimesFileSink sink;
    StringSink out, err;
    LocalClock clock;
    Logger logger(clock, err);
    LimitLiftingPauser pauser;
    NeverStop stop;
    const CrawlOutcome outcome =
        runCrawl({**client, sink, out, logger, pauser, stop, RetryPolicy{}});
    return std::to_string(outcome.TotalWritten) + '\0' + out.text_ + '\0' + err.text_;
  });
  ASSERT_EQ(run.Status, 0);
  const size_t first = run.Report.find('\0');
  const size_t second = run.Report.find('\0', first + 1);
  ASSERT_NE(second, std::string::npos) << run.Report;

  EXPECT_EQ(run.Report.substr(0, first), std::to_string(600 * pages.size()));
  EXPECT_EQ(run.Report.substr(first + 1, second - first - 1),
            stdoutOf(pages, {startOf(pages, failing)}));
  EXPECT_EQ(logMessages(run.Report.substr(second + 1)),
            std::vector<std::string>{"Error writing primes to file: failed to write prime to "
                                     "file: write primes.txt: file too large"});
  EXPECT_EQ(wholePagesIn(readFile(dir.path() / "primes.txt"), pages), pages.size());
}

// Asked for once the listing has taken the request that it leaves unanswered.
class AtomicStop final : public StopRequest {
 public:
  bool requested() const override { return raised; }
  std::atomic<bool> raised{false};
};

TEST(EndToEnd, AStopAbandonsAFetchThatIsNeverAnswered) {
  const auto pages = expectedPages();
  const std::int64_t unanswered = startOf(pages, 2);
  listing::FaultPlan plan;
  plan.HangOnce = {unanswered};
  listing::ListingService listing(plan, 100000);
  AtomicStop stop;
  auto server = listing::HttpServer::start([&](const listing::HttpRequest& request) {
    listing::HttpReply reply = listing.handle(request);
    if (listing.requestsFor(unanswered) > 0) stop.raised = true;
    return reply;
  });
  ASSERT_TRUE(server) << server.error().message();
  ScopedWorkDir dir;
  ClientSettings settings;
  settings.Url = "http://127.0.0.1:" + std::to_string((*server)->port()) + listing::listingPath;
  // Only the stop can end this fetch within the test's time.
  settings.ExchangeTimeout = std::chrono::hours(1);
  settings.StopRequested = [&stop] { return stop.requested(); };
  auto client = PageClient::create(settings);
  ASSERT_TRUE(client) << client.error().message();
  PrimesFileSink sink;
  StringSink out, err;
  LocalClock clock;
  Logger logger(clock, err);
  NoPause pauser;
  const CrawlOutcome outcome = runCrawl({**client, sink, out, logger, pauser, stop, RetryPolicy{}});
  (*server)->stop();

  EXPECT_TRUE(outcome.Interrupted);
  EXPECT_EQ(outcome.TotalWritten, 1200);
  const std::vector<std::vector<std::uint32_t>> written(pages.begin(), pages.begin() + 2);
  EXPECT_EQ(wholePagesIn(readFile(dir.path() / "primes.txt"), pages), 2u);
  // Nothing said of the abandoned fetch but that the crawl stopped before it.
  EXPECT_EQ(logMessages(err.text_),
            std::vector<std::string>{"Interrupted, stopping before start value " +
                                     std::to_string(unanswered)});
  std::vector<std::string> expectedOut = lines(stdoutOf(written));
  expectedOut.insert(expectedOut.end() - 1,
                     "Processing primes starting from: " + std::to_string(unanswered));
  EXPECT_EQ(lines(out.text_), expectedOut);
}

TEST(EndToEnd, AStopSignalEndsTheCrawlBetweenPagesAndLeavesOnlyWholePages) {
  const auto pages = expectedPages();
  const std::string fifthStart = std::to_string(startOf(pages, 5));
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // the listing service's
    int signal;
    bool onStderr;        // wait for a log line, else for a progress line
    std::string waitFor;  // the progress line
    size_t atLeast;       // whole pages the file must hold by then
  };
  const Case cases[] = {
      {"SIGINT while a page is being fetched",
       {},
       SIGINT,
       false,
       "Processing primes starting from: " + fifthStart + "\n",
       5},
      {"SIGTERM just after a page was written",
       {},
       SIGTERM,
       false,
       "Wrote 600 primes (total: 3000)\n",
       5},
      {"SIGINT in the pause after a failed fetch",
       {"--fail-once", fifthStart},
       SIGINT,
       true,
       "",
       5},
      {"SIGTERM while the listing leaves a request unanswered",
       {"--hang-once", fifthStart},
       SIGTERM,
       false,
       "Processing primes starting from: " + fifthStart + "\n",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkDir dir;
    ListingServiceProcess service(c.flags);
    Subprocess tessik(TESSIK_BINARY, {}, dir.path().string(),
                      environmentWith({"HTTP_PROXY=" + service.proxyUrl()}));
    if (c.onStderr) {
      tessik.readStderrLines(1);
    } else {
      for (std::string line; (line = tessik.readStdoutLine()) != c.waitFor;) {
        ASSERT_NE(line, "") << "no line " << c.waitFor;
      }
    }
    tessik.signal(c.signal);
    // As a run that the signal ends without a handler, so a shell sees it.
    EXPECT_EQ(tessik.wait(), 128 + c.signal);

    const size_t k = wholePagesIn(readFile(dir.path() / "primes.txt"), pages);
    ASSERT_NE(k, std::string::npos) << "primes.txt holds more than whole pages";
    EXPECT_GE(k, c.atLeast);
    const std::vector<std::vector<std::uint32_t>> written(pages.begin(), pages.begin() + k);
    // The progress of the pages written, perhaps the start of the next one,
    // and the completion line with the count of the pages in the file.
    const std::vector<std::string> expectedOut = lines(stdoutOf(written));
    std::vector<std::string> out = lines(tessik.stdoutText());
    const std::string next =
        "Processing primes starting from: " + std::to_string(startOf(pages, k));
    if (out.size() >= 2 && out[out.size() - 2] == next) out.erase(out.end() - 2);
    EXPECT_EQ(out, expectedOut);
    const std::vector<std::string> messages = logMessages(tessik.stderrText());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(),
              "Interrupted, stopping before start value " + std::to_string(startOf(pages, k)));
    EXPECT_EQ(messages.size(), c.onStderr ? 2u : 1u) << tessik.stderrText();
  }
}

}  // namespace
}  // namespace tessik

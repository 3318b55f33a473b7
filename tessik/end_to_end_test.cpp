// Runs the real crawler binary against the local listing service binary,
// reached through HTTP_PROXY as a user's proxy would be.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tessik/crawl_driver.h"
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

TEST(EndToEnd, UnwritableOutputIsLoggedAndThePageRequestedAgain) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string expectedMessage;
  };
  const Case cases[] = {
      {"disk full", [] { fs::create_symlink("/dev/full", "primes.txt"); },
       "Error writing primes to file: failed to write prime to file: write primes.txt: no space "
       "left on device"},
      {"a directory in the way", [] { fs::create_directory("primes.txt"); },
       "Error writing primes to file: failed to open output file: open primes.txt: is a "
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkDir dir;
    c.prepare();
    ListingServiceProcess service({});
    Subprocess tessik(TESSIK_BINARY, {}, dir.path().string(),
                      environmentWith({"HTTP_PROXY=" + service.proxyUrl()}));
    // The crawl would go on trying for minutes; one failure and the start of
    // the next attempt are all this needs, so the crawler is stopped then.
    EXPECT_EQ(tessik.readStdoutLine(), "Processing primes starting from: 0\n");
    EXPECT_EQ(tessik.readStdoutLine(), "Processing primes starting from: 0\n");
    tessik.readStderrLines(1);
    tessik.stop(stopGrace);
    EXPECT_EQ(logMessages(tessik.stderrText()).at(0), c.expectedMessage);
    EXPECT_EQ(tessik.stdoutText().find("Wrote"), std::string::npos);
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

// Writes through the real writer, but the call numbered failOn writes only
// the first keep lines of its page and then fails, as a disk filling up would.
class FailingPartWaySink final : public PrimeSink {
 public:
  FailingPartWaySink(int failOn, size_t keep) : failOn_(failOn), keep_(keep) {}
  Status writePrimesToFile(const std::vector<std::string>& primes) override {
    if (++calls_ != failOn_) return tessik::writePrimesToFile(primes);
    const std::vector<std::string> head(primes.begin(),
                                        primes.begin() + static_cast<std::ptrdiff_t>(keep_));
    if (Status written = tessik::writePrimesToFile(head); !written.ok()) return written;
    return Error("failed to write prime to file: write primes.txt: no space left on device");
  }

 private:
  int failOn_;
  size_t keep_;
  int calls_ = 0;
};

class NoPause final : public Pauser {
 public:
  void pause(std::chrono::milliseconds) override {}
};

class StringSink final : public TextSink {
 public:
  void write(std::string_view text) override { text_ += text; }
  std::string text_;
};

TEST(EndToEnd, AWriteFailingPartWayRepeatsThePageBehindTheLinesWritten) {
  const auto pages = expectedPages();
  ScopedWorkDir dir;
  ListingServiceProcess service({});
  ClientSettings settings;
  settings.proxy = {service.proxyUrl(), ""};
  auto client = PageClient::create(settings);
  ASSERT_TRUE(client) << client.error().message();
  FailingPartWaySink sink(/*failOn=*/2, /*keep=*/100);
  StringSink out, err;
  LocalClock clock;
  Logger logger(clock, err);
  NoPause pauser;
  const CrawlOutcome outcome = runCrawl({**client, sink, out, logger, pauser, RetryPolicy{}});

  EXPECT_FALSE(outcome.gaveUp);
  std::int64_t total = 0;
  for (const auto& page : pages) total += static_cast<std::int64_t>(page.size());
  EXPECT_EQ(outcome.totalWritten, total);
  const std::int64_t second = pages[0].back() + 1;
  EXPECT_EQ(out.text_, stdoutOf(pages, {second}));
  EXPECT_EQ(logMessages(err.text_),
            std::vector<std::string>{"Error writing primes to file: failed to write prime to "
                                     "file: write primes.txt: no space left on device"});

  std::vector<std::vector<std::uint32_t>> written = {pages[0],
                                                     {pages[1].begin(), pages[1].begin() + 100}};
  written.insert(written.end(), pages.begin() + 1, pages.end());
  EXPECT_EQ(readFile(dir.path() / "primes.txt"), fileTextOf(written));
}

}  // namespace
}  // namespace tessik

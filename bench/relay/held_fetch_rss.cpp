// Benchmark helper: the resident memory that held fetches cost beside their
// bodies. COUNT fetches, each with a URL of URL_BYTES, go to an upstream (a
// child process, so that its threads and buffers are not counted) that
// sends HEAD_BYTES of header lines and then, with BODY_BYTES > 0, the end of
// the head and that much of a longer body; then it goes silent. Once every
// fetch has had its bytes, the growth of VmRSS is printed, whole and per
// fetch, and what the fetches' bodies hold of it in the memory budget.
//
// Usage: lumaro_held_fetch_rss COUNT URL_BYTES HEAD_BYTES BODY_BYTES
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "lumaro/allocator_tuning.h"
#include "lumaro/fetch/fetcher.h"
#include "lumaro/memory_limit.h"
#include "lumaro/testing/scripted_upstream.h"

namespace {

long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string headLines(std::size_t bytes) {
  std::string lines = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n";
  while (lines.size() + 1024 <= bytes) lines += "X-Padding: " + std::string(1010, 'p') + "\r\n";
  return lines;
}

// The upstream, in a child: writes its port, then one byte once count
// connections have been served, and lives until its stdin closes.
pid_t startUpstream(int count, std::size_t headBytes, std::size_t bodyBytes, const int up[2],
                    const int down[2]) {
  pid_t child = ::fork();
  if (child != 0) {
    ::close(up[1]);
    ::close(down[0]);
    return child;
  }
  ::close(up[0]);
  ::close(down[1]);
  const int toParent = up[1];
  const int fromParent = down[0];
  lumaro::testing::UpstreamScript script;
  std::string bytes = headLines(headBytes);
  if (bodyBytes > 0) {
    bytes += "Content-Length: " + std::to_string(bodyBytes * 4) + "\r\n\r\n" +
             std::string(bodyBytes, 'b');
  }
  script.Pieces = {{std::chrono::milliseconds(0), bytes}};
  lumaro::testing::ScriptedUpstream upstream([&](const std::string&) { return script; });
  const std::string url = upstream.url("/");
  (void)!::write(toParent, url.data(), url.size());
  (void)!::write(toParent, "\n", 1);
  while (upstream.connectionCount() < count)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (void)!::write(toParent, "!", 1);
  char byte;
  (void)!::read(fromParent, &byte, 1);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s COUNT URL_BYTES HEAD_BYTES BODY_BYTES\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const std::size_t urlBytes = std::strtoul(argv[2], nullptr, 10);
  const std::size_t headBytes = std::strtoul(argv[3], nullptr, 10);
  const std::size_t bodyBytes = std::strtoul(argv[4], nullptr, 10);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // the soft limit only, up to the hard one
  ::setrlimit(RLIMIT_NOFILE, &files);
  lumaro::settleAllocatorThresholds();

  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
  const pid_t child = startUpstream(count, headBytes, bodyBytes, up, down);
  std::string base;
  for (char c; ::read(up[0], &c, 1) == 1 && c != '\n';) base += c;
  const std::string url =
      base + std::string(urlBytes > base.size() ? urlBytes - base.size() : 0, 'u');

  boost::asio::io_context ioc;
  lumaro::FetchSettings settings;
  settings.AllowLoopback = true;
  settings.UpstreamIdleTimeout = std::chrono::milliseconds(0);  // held for as long as we measure
  auto budget = std::make_shared<lumaro::MemoryBudget>(lumaro::defaultMemoryBudgetBytes());
  int finished = 0;
  {
    lumaro::Fetcher fetcher(ioc, lumaro::ProxyEnv{}, 4, budget, settings);
    const long before = residentKib();
    for (int i = 0; i < count; ++i) {
      fetcher.get(
          url, [&finished](lumaro::FetchOutcome) { ++finished; }, nullptr);
    }
    ::fcntl(up[0], F_SETFL, O_NONBLOCK);
    char mark = 0;
    while (::read(up[0], &mark, 1) != 1) ioc.run_for(std::chrono::milliseconds(20));
    ioc.run_for(std::chrono::milliseconds(300));
    const long after = residentKib();
    std::printf(
        "fetches %d (ended early %d), URL %zu B, head %zu B, body %zu B: RSS %ld -> %ld KiB, "
        "%.1f KiB per fetch, of which the budget holds %.1f KiB\n",
        count, finished, url.size(), headBytes, bodyBytes, before, after,
        static_cast<double>(after - before) / count,
        static_cast<double>(budget->inUse()) / 1024.0 / count);
    std::fflush(stdout);
    ::close(down[1]);
  }
  ::waitpid(child, nullptr, 0);
  return 0;
}

// Entry point of the conversion service: reads its settings from the
// environment and serves "/process" on LUMARO_LISTEN (":8080" by default).
//
// Exit statuses: 0 after a stop by signal, drained or cut short; 1 when the
// listener cannot be opened; 2 for a command line or a setting that is wrong.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "lumaro/allocator_tuning.h"
#include "lumaro/convert/convert.h"
#include "lumaro/convert/worker_pool.h"
#include "lumaro/cpu_count.h"
#include "lumaro/http/server.h"
#include "lumaro/memory_limit.h"
#include "lumaro/settings/command_line.h"
#include "lumaro/settings/settings.h"

namespace {

constexpr int exitCannotListen = 1;
constexpr int exitWrongUse = 2;

// Each request in flight holds a client socket and an upstream socket, so the
// default soft limit of 1024 descriptors would cap the service near 500 slow
// requests; the hard limit is what the system actually allows. In a small
// container, memory allows fewer connections than that, and the soft limit
// is kept to those (descriptorsMemoryAllows), lowered if it must be.
void settleDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
  if (std::optional<std::uint64_t> allowed =
          lumaro::descriptorsMemoryAllows(lumaro::cgroupMemoryLimit())) {
    wanted = std::min<rlim_t>(wanted, static_cast<rlim_t>(*allowed));
  }
  if (wanted != limit.rlim_cur) {
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Answers --help and --version, or refuses the command line; nothing when
// the process is to serve.
std::optional<int> answerCommandLine(int argc, char** argv) {
  // argv[0] is the program's name; a caller may leave even that out.
  const std::size_t count = argc > 1 ? static_cast<std::size_t>(argc - 1) : 0;
  switch (lumaro::readCommandLine(std::span<const char* const>(argv + (count > 0), count))) {
    case lumaro::CommandLine::serve:
      return std::nullopt;
    case lumaro::CommandLine::help:
      std::fputs(lumaro::helpText().c_str(), stdout);
      return EXIT_SUCCESS;
    case lumaro::CommandLine::version:
      std::puts("lumaro " LUMARO_VERSION);
      return EXIT_SUCCESS;
    case lumaro::CommandLine::usage:
      break;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(lumaro::usageLine.size()),
               lumaro::usageLine.data());
  return exitWrongUse;
}

// The server as the settings ask for it; threads already resolved from
// Settings::Threads.
lumaro::ServerOptions serverOptionsFrom(const lumaro::Settings& settings, unsigned threads) {
  lumaro::ServerOptions options;
  options.StopOnSignals = true;
  options.IoThreads = threads;
  options.ConversionThreads = threads;
  options.Fetching = settings.Fetching;
  options.Log = settings.Log;
  options.AdminListen = settings.AdminListen;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> answered = answerCommandLine(argc, argv)) return *answered;
  lumaro::Result<lumaro::Settings> settings = lumaro::readSettings(environmentVariable);
  if (!settings) {
    std::fprintf(stderr, "lumaro: %s\n", settings.error().message().c_str());
    return exitWrongUse;
  }
  const unsigned threads = settings->Threads != 0 ? settings->Threads : lumaro::usableCpuCount();
  settleDescriptorLimit();
  lumaro::settleAllocatorThresholds(lumaro::defaultMemoryBudgetBytes());
  // Before the warm-up, which starts the band workers.
  lumaro::WorkerPool::setSharedThreads(threads);
  lumaro::warmUpWebpDecoder();
  auto server = lumaro::startServer(settings->Listen.Host, settings->Listen.Port,
                                    serverOptionsFrom(*settings, threads));
  if (!server) {
    // A start that failed must not look like a clean stop to whatever
    // started it: a service manager, an orchestrator, a shell.
    const lumaro::Error& error = server.error();
    const std::string& cause = error.cause() ? error.cause()->message() : error.message();
    std::fprintf(stderr, "lumaro: cannot listen on %s: %s\n",
                 lumaro::formatListenAddress(settings->Listen).c_str(), cause.c_str());
    return exitCannotListen;
  }
  // Cut short, conversions may still be running; tearing the server down
  // would wait for them, and the process must end at once.
  if ((*server)->wait() == lumaro::StopOutcome::cutShort) std::_Exit(EXIT_SUCCESS);
  return EXIT_SUCCESS;
}

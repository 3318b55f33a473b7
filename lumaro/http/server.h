// Starts and stops the whole service in-process.
//
// Use from a test:
//   auto server = lumaro::startServer("127.0.0.1", 0);   // port 0: any free port
//   ASSERT_TRUE(server.ok()) << server.error().message();
//   ... connect to 127.0.0.1:(*server)->port() and POST to "/process" ...
// Destroying the RunningServer (or calling stop()) closes the listener, ends
// every connection and transfer, and joins all threads. stopGracefully()
// instead lets the requests in flight finish first.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "lumaro/fetch/fetch_settings.h"
#include "lumaro/fetch/proxy_config.h"
#include "lumaro/http/session.h"
#include "lumaro/limits.h"
#include "lumaro/memory_budget.h"
#include "lumaro/observe/log_sink.h"
#include "lumaro/result.h"
#include "lumaro/settings/settings.h"

namespace lumaro {

// How long a graceful stop waits for the last answer before it cuts the rest
// off (limits::drainBound says why).
inline constexpr std::chrono::milliseconds defaultDrainBound = limits::drainBound;

struct ServerOptions {
  unsigned IoThreads = 0;          // 0: usableCpuCount()
  unsigned ConversionThreads = 0;  // for each of small and large work; 0: usableCpuCount()
  // The memory budget of everything large that requests hold; empty: a
  // budget of defaultMemoryBudgetBytes(). Tests pass a small one they can
  // watch.
  std::shared_ptr<MemoryBudget> Budget = nullptr;
  // See defaultDrainBound; tests pass a short one.
  std::chrono::milliseconds DrainBound = defaultDrainBound;
  // Meant for a program's main: the first SIGTERM or SIGINT stops the server
  // gracefully, a second one stops it at once.
  bool StopOnSignals = false;
  // The client connections' deadlines; tests shorten them.
  ClientDeadlines Deadlines = {};
  // Which addresses fetches may reach and how long upstreams may be silent.
  FetchSettings Fetching = {};
  // What the log on standard error tells: nothing, error answers (and start
  // and stop), or every answer. See docs/operating.md.
  LogLevel Log = LogLevel::off;
  // Where the log's lines go; empty: standard error. Tests collect them.
  LogWriter LogTo = nullptr;
  // The admin listener (/metrics, /healthz, /readyz); unset: none.
  std::optional<ListenAddress> AdminListen = std::nullopt;
};

// How the server came to stop.
enum class StopOutcome {
  drained,   // every answer in flight was sent
  cutShort,  // stopped before that: stop(), a second signal or the drain bound
};

class RunningServer {
 public:
  virtual ~RunningServer() = default;
  // The port actually bound (useful after asking for port 0).
  virtual unsigned short port() const = 0;
  // The admin listener's port, 0 without one.
  virtual unsigned short adminPort() const = 0;
  // Blocks until the server has stopped by itself (after stopGracefully() or
  // a stop signal) and its I/O threads have ended. Not to be combined with
  // stop() on another thread.
  virtual StopOutcome wait() = 0;
  // Returns at once. Closes the listener and the idle keep-alive connections
  // (those with no byte of a next request received), lets every request in
  // flight finish and answer with "Connection: close", then stops the server;
  // after the drain bound the rest is cut off. A conversion waiting for its
  // memory budget is in flight. Calling it again changes nothing.
  virtual void stopGracefully() = 0;
  // Stops serving at once and joins every thread; safe to call more than once.
  virtual void stop() = 0;
};

// Listens on address:port (an empty address: every local address, IPv6 and
// IPv4 alike) and serves "/process". Proxies are read from the environment
// now, once, and so is the limit on descriptors (RLIMIT_NOFILE): when they
// run short, the fetches whose clients have left are told so, and the
// longest-idle client connections and the fetches whose upstream has been
// silent longest make room for new clients (planShedding). Fails when the
// listener cannot be opened, e.g. the port is taken.
Result<std::unique_ptr<RunningServer>> startServer(const std::string& address, unsigned short port,
                                                   ServerOptions options = {});

// Runs ioc until it stops or runs out of work, as each I/O thread does: an
// exception from one handler is dropped and the others keep running.
void runCatching(boost::asio::io_context& ioc);

}  // namespace lumaro

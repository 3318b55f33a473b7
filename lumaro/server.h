// Starts and stops the whole service in-process.
//
// Use from a test:
//   auto server = lumaro::startServer("127.0.0.1", 0);   // port 0: any free port
//   ASSERT_TRUE(server.ok()) << server.error().message();
//   ... connect to 127.0.0.1:(*server)->port() and POST to "/process" ...
// Destroying the RunningServer (or calling stop()) closes the listener, ends
// every connection and transfer, and joins all threads.
#pragma once

#include <memory>
#include <string>

#include "conversion_budget.h"
#include "proxy_config.h"
#include "result.h"

namespace lumaro {

struct ServerOptions {
  unsigned IoThreads = 0;          // 0: one per hardware thread
  unsigned ConversionThreads = 0;  // 0: one per hardware thread
  // Bounds the memory of conversions in flight; empty: a budget of
  // defaultConversionBudgetBytes(). Tests pass a small one they can watch.
  std::shared_ptr<ConversionBudget> Budget = nullptr;
};

class RunningServer {
 public:
  virtual ~RunningServer() = default;
  // The port actually bound (useful after asking for port 0).
  virtual unsigned short port() const = 0;
  // Blocks for as long as the server runs; meant for a program's main, which
  // never stops the server. Not to be combined with stop().
  virtual void wait() = 0;
  // Stops serving and joins every thread; safe to call more than once.
  virtual void stop() = 0;
};

// Listens on address:port (an empty address: every local address, IPv6 and
// IPv4 alike) and serves "/process". Proxies are read from the environment
// now, once. Fails when the listener cannot be opened, e.g. the port is taken.
Result<std::unique_ptr<RunningServer>> startServer(const std::string& address, unsigned short port,
                                                   ServerOptions options = {});

}  // namespace lumaro

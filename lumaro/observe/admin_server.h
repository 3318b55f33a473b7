// The admin listener: plain HTTP on a socket and a thread of its own, so a
// flood on the service port cannot starve it.
//
//   GET /metrics   the Prometheus text format of metrics()
//   GET /healthz   200 "ok" while the process runs
//   GET /readyz    200 "ready" while ready() holds, else 503 "draining"
//
// Every other path is a 404; each connection carries one request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lumaro/result.h"
#include "lumaro/settings/settings.h"

namespace lumaro {

class AdminServer {
 public:
  struct Routes {
    std::function<std::string()> Metrics;
    std::function<bool()> Ready;
  };

  // Listens on where (an empty host: every local address) and starts the
  // thread; fails when the listener cannot be opened.
  static Result<std::unique_ptr<AdminServer>> start(const ListenAddress& where, Routes routes);
  virtual ~AdminServer() = default;
  virtual unsigned short port() const = 0;
  // Closes the listener and every admin connection and joins the thread.
  virtual void stop() = 0;
};

}  // namespace lumaro

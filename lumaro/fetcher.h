// The one shared outbound HTTP client: GETs image URLs with libcurl.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "proxy_config.h"
#include "result.h"

namespace lumaro {

// Where a fetch stopped, which decides the client's answer.
enum class FetchFailure {
  fetch,   // nothing final arrived: bad URL, connect or redirect failure
  non200,  // the final answer's status was not exactly 200; its body was not read
  read,    // the 200 body broke off, fell short or did not gunzip
};

struct FetchOutcome {
  std::optional<FetchFailure> Failure;  // empty on success
  std::optional<Error> Detail;          // the client's own reason, never shown to clients
  long Status = 0;                      // the final answer's status, when one arrived
  std::string ContentType;              // its first Content-Type value, or empty
  std::string Body;                     // the whole body, gzip undone
};

// One shard of the shared outbound client. A shard lives on one io_context
// and runs every transfer there, driven by socket readiness, so a slow or
// silent upstream costs a socket and a timer but never a thread. The service
// runs one shard per I/O thread: each request uses the shard of the thread
// that serves its connection, so no libcurl handle is ever touched by two
// threads and no lock is needed.
//
// Behaviour: only http and https; redirects 301, 302, 303, 307 and 308 with a
// Location are followed, the tenth redirect answer in a row fails; proxies as
// ProxyEnv gives, per hop; "Accept-Encoding: gzip" is sent and only a gzip
// answer is decoded; connecting gives up after 30 s, nothing else times out;
// at most maxIdleConnections idle connections, each closed after 90 s idle.
class Fetcher {
 public:
  using Callback = std::function<void(FetchOutcome)>;

  Fetcher(boost::asio::io_context& ioc, ProxyEnv proxies, long maxIdleConnections);
  // Must run while ioc is not running. Abandons transfers still in flight;
  // their callbacks are dropped uncalled.
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Starts a GET of url. Callable from any thread; cheapest from ioc's own.
  // done runs once, on ioc's thread, and must hand heavy work elsewhere.
  void fetch(std::string url, Callback done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaro

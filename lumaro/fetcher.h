// The one shared outbound HTTP client: GETs image URLs with libcurl.
#pragma once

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

// Runs every transfer on one thread of its own, so a slow or silent upstream
// costs a socket and a timer but never a thread; all libcurl calls happen on
// that thread, which is what makes the client safe to share without locks.
//
// Behaviour: only http and https; redirects 301, 302, 303, 307 and 308 with a
// Location are followed, the tenth redirect answer in a row fails; proxies as
// ProxyEnv gives per hop; "Accept-Encoding: gzip" is sent and only a gzip
// answer is decoded; connecting gives up after 30 s, nothing else times out;
// at most 100 idle connections, each closed after 90 s idle.
class Fetcher {
 public:
  using Callback = std::function<void(FetchOutcome)>;

  explicit Fetcher(ProxyEnv proxies);
  // Abandons transfers still running; their callbacks are dropped uncalled.
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Starts a GET of url; callable from any thread. done runs once, on the
  // fetcher's thread, and must hand heavy work elsewhere.
  void fetch(std::string url, Callback done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaro

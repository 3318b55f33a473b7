// The outbound HTTP client, one shard per I/O thread: GETs image URLs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "lumaro/fetch/fetch.h"
#include "lumaro/fetch/fetch_settings.h"
#include "lumaro/fetch/proxy_config.h"
#include "lumaro/fetch/upstream_silence.h"
#include "lumaro/memory_budget.h"

namespace lumaro {

// One shard of the outbound client. A shard lives on one io_context
// and runs every transfer there, driven by socket readiness, so a slow or
// silent upstream costs a socket and a timer but never a thread. The service
// runs one shard per I/O thread: each request uses the shard of the thread
// that serves its connection, so no libcurl handle is ever touched by two
// threads and no lock is needed.
//
// Each hop is carried by the shard's own HTTP/1.1 client when its URL is
// plain http with no proxy (PlainHops), by libcurl otherwise (CurlHops).
// Behaviour: only http and https, URLs read by parseRequestUrl;
// each answer followed, failed or read as decideHop says; proxies as
// ProxyEnv gives, per hop; "Accept-Encoding: gzip" is sent and only a gzip
// answer is decoded; connecting gives up after 30 s; at most
// maxIdleConnections idle connections per client, each closed after 90 s.
// No socket is ever connected to an address that mayConnectTo refuses under
// the FetchSettings: the check is made on each address about to be
// connected to, after name resolution and on every hop; with a proxy, that
// is the proxy's address.
//
// Bounds on the upstream (UpstreamClock, HeaderAllowance): a fetch fails
// when its upstream is silent for UpstreamIdleTimeout or its final head is
// not complete that long after the start, and when a hop's head or its
// trailers pass their size. Before the body that is a fetch failure, after
// it started a read failure.
//
// Memory: every byte of a body, gunzipped or not, is charged to the budget
// before it is held (DownloadBody). A body that finds no room pauses its
// transfer (its client keeps the bytes) until the budget wakes it, on this
// shard's thread; one that could never fit, or that must give way as every
// download waits, fails as a read. The outcome's BodyCharge holds the
// body's charge from then on.
//
// Abandonment: a transfer whose AbandonSignal is raised is cancelled at its
// next write callback, or by the shard's own check within
// abandonCheckInterval while it idles; its connection is closed and done
// runs once, with a failure.
//
// Shortage: when descriptors run short, the service has each shard close its
// idle plain-client connections and cancel the fetches longest silent (their
// UpstreamClock); each of those fails as a fetch.
class Fetcher final : public Fetch {
 public:
  // budget: empty gives the shard one of its own, of defaultMemoryBudgetBytes().
  // settings: which addresses may be reached, and the time bounds.
  Fetcher(boost::asio::io_context& ioc, ProxyEnv proxies, long maxIdleConnections,
          std::shared_ptr<MemoryBudget> budget = nullptr, FetchSettings settings = {});
  // Must run while ioc is not running. Abandons transfers still in flight;
  // their callbacks are dropped uncalled.
  ~Fetcher() override;
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Callable from any thread; cheapest from ioc's own. done runs once, on
  // ioc's thread.
  void get(std::string url, Callback done, AbandonSignal abandoned) override;

  // On ioc's thread only. When the up to count longest-silent fetches last
  // heard from their upstream, the longest silent first.
  std::vector<SilenceClock::time_point> silentSince(std::size_t count) const;
  // On ioc's thread only. Cancels up to count fetches last heard from before
  // heardBefore, the longest silent first; each fails as a fetch, whatever
  // it had heard. Returns how many.
  std::size_t cancelSilent(std::size_t count, SilenceClock::time_point heardBefore);
  // On ioc's thread only; returns how many it closed.
  std::size_t closeIdleUpstreams();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaro

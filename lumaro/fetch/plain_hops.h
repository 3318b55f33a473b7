// The hops a shard carries itself: plain http without a proxy, on pooled
// HTTP/1.1 connections of the shard's io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "lumaro/fetch/fetch_settings.h"
#include "lumaro/fetch/hop_completion.h"
#include "lumaro/fetch/host_resolver.h"
#include "lumaro/fetch/idle_connections.h"
#include "lumaro/fetch/proxy_config.h"
#include "lumaro/fetch/request_url.h"
#include "lumaro/fetch/transfer_record.h"

namespace lumaro {

class PlainHop;

// Carries a hop without libcurl: resolves the name (HostResolver), takes a
// pooled connection to host:port or connects to each address in turn
// (every one held to mayConnectTo first, the connect bounded by
// limits::connectTimeout), sends plainRequestHead and reads the answer with
// PlainResponseReader. A pooled connection found dead (the write fails, or
// it ends before any byte of the answer) is replaced once by a fresh one;
// never once a byte of the answer came. A connection goes back to the pool
// only after an answer read whole that keeps it alive. On the io_context's
// thread only.
class PlainHops {
 public:
  using Ended = HopEnded;

  PlainHops(boost::asio::io_context& ioc, std::size_t maxIdleConnections,
            const FetchSettings& settings, Ended ended);
  ~PlainHops();
  PlainHops(const PlainHops&) = delete;
  PlainHops& operator=(const PlainHops&) = delete;

  // True for a hop this client carries: http, no proxy, no user info
  // (curl's own Authorization stays curl's), not forced to curl by the
  // settings, and to an upstream whose answers Beast has not refused.
  bool carries(const RequestUrl& url, const ProxyChoice& proxy) const;
  // "host:port" of url, the port as written or 80.
  static std::string upstreamKey(const RequestUrl& url);
  // Starts record's hop to url; ended runs once when it is over, unless it
  // is stopped first.
  std::shared_ptr<PlainHop> start(TransferRecord& record, const RequestUrl& url);
  // A hop paused for memory reads on; the same bytes are offered again.
  static void resume(PlainHop& hop);
  // Ends a hop early; its connection is closed, never pooled.
  static void stop(PlainHop& hop);
  // Closes every idle pooled connection, for when descriptors run short:
  // of all the descriptors a shard holds, these cost least to lose, a
  // connect. Returns how many.
  std::size_t closeIdle() { return pool_.closeIdle(pool_.size()); }

 private:
  friend class PlainHop;
  // From now on, hops to key go to libcurl.
  void leaveToCurl(const std::string& key);
  // A hop's receive buffer: a spare one when there is one. A buffer given
  // back empty is kept for the next hop, up to limits::spareReceiveBuffers,
  // so that a relay neither allocates nor frees 64 KiB.
  std::unique_ptr<boost::beast::flat_buffer> takeBuffer();
  void giveBuffer(std::unique_ptr<boost::beast::flat_buffer> buffer);

  boost::asio::io_context& ioc_;
  const FetchSettings& settings_;
  Ended ended_;
  std::string userAgent_;
  HostResolver resolver_;
  IdleConnections pool_;
  std::unordered_set<std::string> curlUpstreams_;
  std::vector<std::unique_ptr<boost::beast::flat_buffer>> spareBuffers_;
};

}  // namespace lumaro

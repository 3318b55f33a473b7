// The hops a shard hands to libcurl: https, proxied ones, and any the plain
// client does not take.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/fetch/address_guard.h"
#include "lumaro/fetch/curl_handles.h"
#include "lumaro/fetch/curl_multi_driver.h"
#include "lumaro/fetch/curl_setup.h"
#include "lumaro/fetch/fetch_settings.h"
#include "lumaro/fetch/hop_completion.h"
#include "lumaro/fetch/proxy_config.h"
#include "lumaro/fetch/transfer_record.h"

namespace lumaro {

class CurlHops;

// curl's side of one transfer, for as long as the transfer lives. Its
// address is what curl's callbacks are given.
struct CurlHop {
  CurlHops* owner = nullptr;
  TransferRecord* record = nullptr;
  EasyHandle easy;
  bool added = false;  // easy is in the multi handle
  CurlHopUrl url;
  char errorText[CURL_ERROR_SIZE] = {};
  // The address the guard last refused on this hop, and why, for the
  // failure's text.
  std::string refusedAddress;
  AddressReach refusedReach = AddressReach::closed;
};

// Carries hops on libcurl's multi interface (CurlMultiDriver), reporting
// what arrives to each hop's TransferRecord and the hop's end to ended.
// On the io_context's thread only.
class CurlHops {
 public:
  using Ended = HopEnded;

  CurlHops(boost::asio::io_context& ioc, long maxIdleConnections, const FetchSettings& settings,
           Ended ended);
  ~CurlHops();
  CurlHops(const CurlHops&) = delete;
  CurlHops& operator=(const CurlHops&) = delete;

  // Starts a hop of record to url on hop, with proxy. A failure to start is
  // returned, and ended is not called for it.
  std::optional<TransportFault> start(CurlHop& hop, TransferRecord& record, const RequestUrl& url,
                                      const ProxyChoice& proxy);
  // Lets a hop paused for memory go on; curl delivers the kept bytes again
  // inside this call. A fault is returned, ended is not called for it.
  std::optional<TransportFault> resume(CurlHop& hop);
  // Ends a hop curl has not finished; its connection is closed.
  void stop(CurlHop& hop);
  // After the transfer's end: its handle waits as a spare for the next one.
  void release(CurlHop& hop);
  void setInFlight(std::size_t transfers) { driver_.setInFlight(transfers); }

 private:
  EasyHandle takeHandle();
  std::optional<TransportFault> faultOf(CurlHop& hop, CURLcode code) const;
  static Error curlError(const CurlHop& hop, CURLcode code);
  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address);
  static size_t onHeaderLine(char* data, size_t size, size_t count, void* user);
  static size_t onBodyData(char* data, size_t size, size_t count, void* user);
  static int onConnected(void* user, char*, char*, int, int);

  const FetchSettings& settings_;
  Ended ended_;
  HeaderList requestHeaders_;
  std::string userAgent_;
  std::vector<EasyHandle> spareHandles_;
  // Declared after the handles it drives, so that it is destroyed first.
  CurlMultiDriver driver_;
};

}  // namespace lumaro

// The hops a shard hands to libcurl. This file only moves data between
// libcurl and the units that decide: what each line, piece and end means is
// TransferRecord's and endHop's.
#include "lumaro/fetch/curl_hops.h"

#include <sys/socket.h>

#include <exception>

#include "lumaro/fetch/fetch_cause.h"
#include "lumaro/limits.h"

namespace lumaro {

CurlHops::CurlHops(boost::asio::io_context& ioc, long maxIdleConnections,
                   const FetchSettings& settings, Ended ended)
    : settings_(settings),
      ended_(std::move(ended)),
      requestHeaders_(curl_slist_append(nullptr, "Accept-Encoding: gzip")),
      userAgent_(std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version),
      driver_(ioc, maxIdleConnections, [this](CURL* easy, CURLcode code) {
        CurlHop* hop = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &hop);
        hop->added = false;
        ended_(hop->record, faultOf(*hop, code));
      }) {
  // Giving a handle back must not allocate: it runs where a failure could
  // no longer be answered.
  spareHandles_.reserve(limits::maxSpareCurlHandles);
}

CurlHops::~CurlHops() = default;

EasyHandle CurlHops::takeHandle() {
  if (spareHandles_.empty()) {
    return newConfiguredHandle({&onHeaderLine, &onBodyData, &onOpenSocket, &onConnected},
                               requestHeaders_.get(), userAgent_.c_str());
  }
  EasyHandle easy = std::move(spareHandles_.back());
  spareHandles_.pop_back();
  return easy;
}

std::optional<TransportFault> CurlHops::start(CurlHop& hop, TransferRecord& record,
                                              const RequestUrl& url, const ProxyChoice& proxy) {
  if (!hop.easy) {
    hop.easy = takeHandle();
    if (!hop.easy) return TransportFault{Error("cannot create transfer"), Cause::transfer};
    hop.owner = this;
    hop.record = &record;
    CURL* easy = hop.easy.get();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &hop);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &hop);
  }
  CURL* easy = hop.easy.get();
  if (Status handed =
          handUrlToCurl(easy, url, !proxy.Proxy.empty(), requestHeaders_.get(), hop.url);
      !handed.ok()) {
    return TransportFault{handed.error(), Cause::invalidUrl};
  }
  // An explicit value, even empty, keeps curl from reading the environment
  // by its own rules (which differ: ALL_PROXY, no upper-case HTTP_PROXY).
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.Proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.NoProxy.c_str());
  hop.errorText[0] = '\0';
  hop.refusedAddress.clear();
  CURLMcode code = driver_.add(easy);
  if (code != CURLM_OK) return TransportFault{Error(curl_multi_strerror(code)), Cause::transfer};
  hop.added = true;
  return std::nullopt;
}

std::optional<TransportFault> CurlHops::resume(CurlHop& hop) {
  CURLcode code = curl_easy_pause(hop.easy.get(), CURLPAUSE_CONT);
  if (code == CURLE_OK) return std::nullopt;
  return TransportFault{curlError(hop, code), causeOfCurlCode(code, false, HopStage::body)};
}

void CurlHops::stop(CurlHop& hop) {
  if (!hop.easy) return;
  if (hop.added) driver_.remove(hop.easy.get());
  hop.added = false;
  // Taken out mid-transfer, perhaps paused: not a handle to use again.
  hop.easy.reset();
}

void CurlHops::release(CurlHop& hop) {
  if (!hop.easy) return;
  if (hop.added) driver_.remove(hop.easy.get());
  // A spare handle must not point at this transfer's URL and headers.
  detachHop(hop.easy.get(), requestHeaders_.get());
  if (spareHandles_.size() < limits::maxSpareCurlHandles) {
    spareHandles_.push_back(std::move(hop.easy));
  }
  hop.easy.reset();
}

Error CurlHops::curlError(const CurlHop& hop, CURLcode code) {
  if (!hop.refusedAddress.empty()) {
    return connectionRefusal(hop.refusedAddress, hop.refusedReach);
  }
  return Error(hop.errorText[0] != '\0' ? hop.errorText : curl_easy_strerror(code));
}

std::optional<TransportFault> CurlHops::faultOf(CurlHop& hop, CURLcode code) const {
  if (code == CURLE_OK) return std::nullopt;
  const HopStage stage =
      hop.record->step == HopStep::body ? HopStage::body : stageBeforeAnswer(hop.easy.get());
  return TransportFault{curlError(hop, code),
                        causeOfCurlCode(code, !hop.refusedAddress.empty(), stage)};
}

// Every socket curl opens passes here, once per address tried, so the
// check holds for each resolved address and each redirect hop alike.
curl_socket_t CurlHops::onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* hop = static_cast<CurlHop*>(user);
  std::optional<boost::asio::ip::address> target = addressOf(&address->addr, address->addrlen);
  if (target && !mayConnectTo(*target, hop->owner->settings_)) {
    hop->refusedReach = reachOf(*target);
    try {
      hop->refusedAddress = target->to_string();
    } catch (...) {
      // The refusal stands without its text.
    }
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

size_t CurlHops::onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<CurlHop*>(user);
  TransferRecord& record = *hop->record;
  size_t length = size * count;
  // No exception may cross curl's C frames; a header that cannot be kept
  // stops the transfer.
  record.clock.heard(UpstreamClock::Clock::now());
  try {
    switch (record.headLine(std::string_view(data, length))) {
      case HeadLine::more:
        return length;
      case HeadLine::stop:
        return 0;
      case HeadLine::ended:
        break;
    }
    CURL* easy = hop->easy.get();
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t declared = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    std::optional<std::uint64_t> contentLength;
    if (declared >= 0) contentLength = static_cast<std::uint64_t>(declared);
    return record.headComplete(status, contentLength) ? length : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// A connection to the upstream (or its proxy) is made: that is word from
// it, and the request goes out now.
int CurlHops::onConnected(void* user, char*, char*, int, int) {
  static_cast<CurlHop*>(user)->record->clock.heard(UpstreamClock::Clock::now());
  return CURL_PREREQFUNC_OK;
}

size_t CurlHops::onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<CurlHop*>(user);
  size_t length = size * count;
  hop->record->clock.heard(UpstreamClock::Clock::now());
  switch (hop->record->bodyBytes(std::string_view(data, length))) {
    case DownloadBody::Next::more:
      return length;
    case DownloadBody::Next::pause:
      // curl keeps these bytes and delivers them again after resume().
      return CURL_WRITEFUNC_PAUSE;
    case DownloadBody::Next::fail:
      break;
  }
  return 0;
}

}  // namespace lumaro

// One shard of the outbound HTTP client: GETs image URLs with libcurl.
//
// Each GET is one Transfer that walks its redirect hops itself, so that each
// hop gets the proxy of its own scheme and only the final answer counts. This
// file only moves data between libcurl and the units that decide: URLs are
// read by parseRequestUrl and handed to curl as parts, headers read by
// ResponseHeaderReader, and what each answer leads to is decideHop's.
#include "lumaro/fetch/fetcher.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <unordered_map>
#include <vector>

#include "lumaro/fetch/abandon_check.h"
#include "lumaro/fetch/address_guard.h"
#include "lumaro/fetch/curl_handles.h"
#include "lumaro/fetch/curl_multi_driver.h"
#include "lumaro/fetch/download_body.h"
#include "lumaro/fetch/fetch_cause.h"
#include "lumaro/fetch/hop_decision.h"
#include "lumaro/fetch/request_url.h"
#include "lumaro/fetch/response_headers.h"
#include "lumaro/fetch/upstream_bounds.h"
#include "lumaro/limits.h"
#include "lumaro/memory_limit.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;

// An idle connection older than this is closed instead of reused.
constexpr long maxIdleSeconds = 90;
constexpr const char* allowedProtocols = "http,https";
// Easy handles kept configured for reuse; beyond this many idle ones, a
// finished handle is freed.
constexpr std::size_t maxSpareHandles = 32;

bool initCurlOnce() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::shared_ptr<MemoryBudget> orOwnBudget(std::shared_ptr<MemoryBudget> budget) {
  return budget ? budget : std::make_shared<MemoryBudget>(defaultMemoryBudgetBytes());
}

FetchOutcome failed(FetchFailure failure, Error detail, Cause cause = Cause::transfer) {
  FetchOutcome outcome;
  outcome.Failure = failure;
  outcome.Detail = std::move(detail);
  outcome.Cause = cause;
  return outcome;
}

}  // namespace

struct Fetcher::Impl {
  // One GET with its redirect hops.
  struct Transfer {
    Impl* owner = nullptr;
    // Tells a late wake from the budget that this transfer is not the one it
    // was meant for, should another be created at the same address.
    std::uint64_t serial = 0;
    // The hop's URL as curl takes it, and a Host header when curl's own
    // would differ; both outlive the easy handle that points at them.
    UrlHandle urlParts;
    HeaderList hostHeaders;
    EasyHandle easy;
    std::string url;
    Callback done;
    AbandonSignal abandoned;
    int redirectsFollowed = 0;
    char errorText[CURL_ERROR_SIZE] = {};
    // The address the guard last refused on this hop, and why, for the
    // failure's text.
    std::string refusedAddress;
    AddressReach refusedReach = AddressReach::closed;
    // What the upstream's answers have cost against their bounds, and why
    // the shard stopped the transfer itself when it did.
    HeaderAllowance headerBytes;
    UpstreamClock clock{std::chrono::milliseconds(0), UpstreamClock::Clock::time_point()};
    bool clockWatched = false;
    std::optional<Error> stopReason;
    Cause stopCause = Cause::transfer;  // what stopReason tells the log

    HopStep step = HopStep::interim;  // interim: no final answer yet
    // What the headers decided, acted on when curl reports the hop ended:
    // with step follow, the next hop's URL; with step fail, the outcome.
    std::string nextUrl;
    FetchOutcome failure;
    ResponseHeaderReader headers;
    long status = 0;
    std::string contentType;
    std::optional<DownloadBody> body;
  };

  Impl(asio::io_context& context, ProxyEnv env, long maxIdleConnections,
       std::shared_ptr<MemoryBudget> memory, const FetchSettings& fetching)
      : ioc(context),
        proxies(std::move(env)),
        settings(fetching),
        requestHeaders(curl_slist_append(nullptr, "Accept-Encoding: gzip")),
        userAgent(std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version),
        budget(std::move(memory)),
        abandonCheck(context, limits::abandonCheckInterval, [this] { cancelAbandoned(); }),
        upstreamCheck(context, upstreamCheckIntervalFor(settings.UpstreamIdleTimeout),
                      [this] { cancelOverdue(); }),
        driver(ioc, maxIdleConnections, [this](CURL* easy, CURLcode code) {
          Transfer* transfer = nullptr;
          curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
          guarded(transfer, [&] { finishHop(transfer, code); });
        }) {
    // Giving a handle back must not allocate: it runs where a failure could
    // no longer be answered.
    spareHandles.reserve(maxSpareHandles);
  }

  ~Impl() {
    for (auto& [key, transfer] : transfers) {
      if (transfer->easy) driver.remove(transfer->easy.get());
    }
  }

  // A configured easy handle: a spare one when there is one, else a new one.
  EasyHandle takeHandle() {
    if (!spareHandles.empty()) {
      EasyHandle easy = std::move(spareHandles.back());
      spareHandles.pop_back();
      return easy;
    }
    EasyHandle handle(curl_easy_init());
    CURL* easy = handle.get();
    if (easy == nullptr) return handle;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, allowedProtocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, allowedProtocols);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Dot segments are the client's text; an object store takes ".." in a
    // key literally.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits::connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, maxIdleSeconds);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Only gzip may be undone, so curl's own decoding (deflate, br, zstd) is off.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, limits::receiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders.get());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBodyData);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::onConnected);
    return handle;
  }

  // Keeps a detached handle for the next transfer; set-up is not free.
  void giveBack(EasyHandle easy) {
    if (spareHandles.size() < maxSpareHandles) spareHandles.push_back(std::move(easy));
  }

  void start(std::string url, Callback done, AbandonSignal abandoned) {
    Transfer* transfer = nullptr;
    try {
      auto owned = std::make_unique<Transfer>();
      owned->owner = this;
      owned->serial = nextSerial++;
      owned->easy = takeHandle();
      transfer = owned.get();
      transfers.emplace(transfer, std::move(owned));
      driver.setInFlight(transfers.size());
    } catch (const std::exception& e) {
      done(failed(FetchFailure::fetch, Error(std::string("cannot start transfer: ") + e.what())));
      return;
    }
    transfer->url = std::move(url);
    transfer->done = std::move(done);
    if (!transfer->easy) {
      complete(transfer, failed(FetchFailure::fetch, Error("cannot create transfer")));
      return;
    }
    if (abandoned && abandoned->load()) {
      complete(transfer,
               failed(FetchFailure::fetch, Error("abandoned before it started"), Cause::abandoned));
      return;
    }
    if (abandoned) {
      transfer->abandoned = std::move(abandoned);
      abandonCheck.watch();
    }
    startClock(transfer);
    CURL* easy = transfer->easy.get();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer);
    guarded(transfer, [&] { startHop(transfer, parseRequestUrl(transfer->url)); });
  }

  // Runs step for transfer; should it throw (memory ran out), the transfer
  // ends with the failure of the phase it was in, and nothing escapes into
  // the io_context.
  template <typename Step>
  void guarded(Transfer* transfer, Step step) {
    try {
      step();
    } catch (const std::exception& e) {
      auto found = transfers.find(transfer);
      if (found == transfers.end()) return;  // it had ended; its callback threw
      driver.remove(transfer->easy.get());
      FetchFailure phase =
          transfer->step == HopStep::body ? FetchFailure::read : FetchFailure::fetch;
      complete(transfer, failed(phase, Error(std::string("transfer failed: ") + e.what())));
    }
  }

  void startHop(Transfer* transfer, Result<RequestUrl> url) {
    if (!url) {
      complete(transfer, failed(FetchFailure::fetch, url.error(), Cause::invalidUrl));
      return;
    }
    transfer->url = url->text();
    ProxyChoice proxy = chooseProxy(proxies, transfer->url);
    if (Status handed = handUrlToCurl(transfer, *url, !proxy.Proxy.empty()); !handed.ok()) {
      complete(transfer, failed(FetchFailure::fetch, handed.error(), Cause::invalidUrl));
      return;
    }
    CURL* easy = transfer->easy.get();
    // An explicit value, even empty, keeps curl from reading the environment
    // by its own rules (which differ: ALL_PROXY, no upper-case HTTP_PROXY).
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.Proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.NoProxy.c_str());
    transfer->step = HopStep::interim;
    transfer->errorText[0] = '\0';
    transfer->refusedAddress.clear();
    transfer->headers.reset();
    transfer->headerBytes.reset();
    transfer->clock.heard(UpstreamClock::Clock::now());
    CURLMcode code = driver.add(easy);
    if (code != CURLM_OK) {
      complete(transfer, failed(FetchFailure::fetch, Error(curl_multi_strerror(code))));
    }
  }

  // Hands curl the hop's URL as parseRequestUrl read it, so that what goes
  // out is ours: a CURLU for where to connect, and the request target
  // exactly (CURLOPT_REQUEST_TARGET). curl 7.88 lower-cases the escapes of a
  // path set as a part and drops an empty query; it also sends a set target
  // to a proxy in place of the whole URL. So only a direct hop has its parts
  // set one by one and its target set; a hop that may go through a proxy
  // (NO_PROXY is matched by curl) has the CURLU read from our text, with
  // PATH_AS_IS so that dot segments stay, and curl forms the request line
  // from it: the same text, but that an empty query is dropped. curl leaves
  // the port out of Host when it is the scheme's default; a URL that writes
  // it (or writes it as "080"), or names an IPv6 literal, gets its own
  // Host header, so that Host is what the URL gives.
  Status handUrlToCurl(Transfer* transfer, const RequestUrl& url, bool mayUseProxy) {
    UrlHandle parts(curl_url());
    if (parts == nullptr) return Error("out of memory");
    CURLUcode code = CURLUE_OK;
    const auto set = [&](CURLUPart part, const std::string& value) {
      if (code == CURLUE_OK) code = curl_url_set(parts.get(), part, value.c_str(), 0);
    };
    if (mayUseProxy) {
      code = curl_url_set(parts.get(), CURLUPART_URL, url.text().c_str(), CURLU_PATH_AS_IS);
    } else {
      set(CURLUPART_SCHEME, url.Scheme);
      set(CURLUPART_HOST, url.Host);
      if (!url.Port.empty()) set(CURLUPART_PORT, url.Port);
      const std::size_t colon = std::min(url.UserInfo.find(':'), url.UserInfo.size());
      if (!url.UserInfo.empty()) set(CURLUPART_USER, url.UserInfo.substr(0, colon));
      if (colon < url.UserInfo.size()) set(CURLUPART_PASSWORD, url.UserInfo.substr(colon + 1));
    }
    if (code != CURLUE_OK) return Error(std::string("bad URL: ") + curl_url_strerror(code));
    // curl writes an IPv6 literal in its own form ("[0:0::1]" as "[::1]"),
    // and to a proxy without its brackets.
    const char* defaultPort = url.Scheme == "https" ? "443" : "80";
    HeaderList headers;
    if (url.Host.starts_with('[') ||
        (!url.Port.empty() && (url.Port == defaultPort || url.Port.starts_with('0')))) {
      headers.reset(curl_slist_append(nullptr, ("Host: " + url.authority()).c_str()));
      if (headers) headers.reset(curl_slist_append(headers.release(), "Accept-Encoding: gzip"));
      if (!headers) return Error("out of memory");
    }
    CURL* easy = transfer->easy.get();
    curl_easy_setopt(easy, CURLOPT_CURLU, parts.get());
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, mayUseProxy ? nullptr : url.target().c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers ? headers.get() : requestHeaders.get());
    transfer->urlParts = std::move(parts);
    transfer->hostHeaders = std::move(headers);
    return Status();
  }

  // Every socket curl opens passes here, once per address tried, so the
  // check holds for each resolved address and each redirect hop alike.
  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(user);
    std::optional<asio::ip::address> target = addressOf(&address->addr, address->addrlen);
    if (target && !mayConnectTo(*target, transfer->owner->settings)) {
      transfer->refusedReach = reachOf(*target);
      try {
        transfer->refusedAddress = target->to_string();
      } catch (...) {
        // The refusal stands without its text.
      }
      return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
  }

  static size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    // No exception may cross curl's C frames; a header that cannot be kept
    // stops the transfer.
    try {
      transfer->clock.heard(UpstreamClock::Clock::now());
      // After the body, libcurl hands over the trailers here too; they are
      // counted, never read as a head.
      if (transfer->step == HopStep::body) return takeTrailer(transfer, length) ? length : 0;
      if (!takeHeadLine(transfer, length)) return 0;
      if (!transfer->headers.readLine(std::string_view(data, length))) return length;
      return endOfHeaders(transfer) ? length : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Counts a line of the head against its bound; false stops the transfer.
  static bool takeHeadLine(Transfer* transfer, size_t length) {
    if (transfer->headerBytes.takeHeadLine(length)) return true;
    transfer->stopReason = Error("the answer's head is larger than " +
                                 std::to_string(limits::maxResponseHeadBytes) + " bytes");
    transfer->stopCause = Cause::upstreamHead;
    return false;
  }

  static bool takeTrailer(Transfer* transfer, size_t length) {
    if (transfer->headerBytes.takeTrailerLine(length)) return true;
    transfer->stopReason = Error("the answer's trailers are larger than " +
                                 std::to_string(limits::maxTrailerBytes) + " bytes");
    transfer->stopCause = Cause::upstreamHead;
    return false;
  }

  // A connection to the upstream (or its proxy) is made: that is word from
  // it, and the request goes out now.
  static int onConnected(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->clock.heard(UpstreamClock::Clock::now());
    return CURL_PREREQFUNC_OK;
  }

  // Decides, once an answer's headers are complete, what happens next.
  // Returns false to stop the transfer here.
  static bool endOfHeaders(Transfer* transfer) {
    CURL* easy = transfer->easy.get();
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    HopDecision hop =
        decideHop(status, transfer->headers.block(), transfer->url, transfer->redirectsFollowed);
    transfer->step = hop.Step;
    switch (hop.Step) {
      case HopStep::interim:
        return true;
      case HopStep::follow:
        // The redirect's body is not wanted; the next hop starts when curl
        // reports this one finished.
        transfer->nextUrl = std::move(hop.NextUrl);
        return false;
      case HopStep::fail:
        // Nothing more of this answer is read.
        transfer->failure.Failure = hop.Failure;
        transfer->failure.Detail = std::move(hop.Detail);
        transfer->failure.StatusCode = status;
        transfer->failure.Cause = causeOfHop(hop, status, transfer->redirectsFollowed);
        return false;
      case HopStep::body:
        break;
    }
    transfer->clock.headComplete();
    transfer->status = status;
    transfer->contentType = std::move(hop.ContentType);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return transfer->owner->startBody(transfer, hop.Gunzip, length);
  }

  // The body's bytes are charged to the budget as they arrive; a body that
  // could never fit stops here.
  bool startBody(Transfer* transfer, bool gzip, curl_off_t length) {
    transfer->body.emplace(budget, wakeFor(transfer));
    std::optional<std::uint64_t> declared;
    if (length >= 0) declared = static_cast<std::uint64_t>(length);
    return transfer->body->begin(gzip, declared) != DownloadBody::Next::fail;
  }

  // The budget's word for a paused body, from whichever thread made room,
  // taken to this shard's thread.
  BudgetLedger::Wake wakeFor(Transfer* transfer) {
    return [alive = std::weak_ptr<Impl*>(self), &context = ioc, transfer,
            serial = transfer->serial](bool granted) {
      asio::post(context, [alive, transfer, serial, granted] {
        if (std::shared_ptr<Impl*> impl = alive.lock()) (*impl)->resume(transfer, serial, granted);
      });
    };
  }

  void resume(Transfer* transfer, std::uint64_t serial, bool granted) {
    if (!transfers.contains(transfer) || transfer->serial != serial) return;
    if (!granted) {
      cancel(transfer,
             Error("memory ran short while every download waited for more; this one "
                   "gave way"),
             Cause::neverFits);
      return;
    }
    transfer->clock.release(UpstreamClock::Clock::now());
    guarded(transfer, [&] {
      // curl delivers the kept bytes again inside this call. A failure there
      // reaches nobody but us: curl's multi handle would wait on.
      CURLcode code = curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
      if (code == CURLE_OK || !transfers.contains(transfer)) return;
      const std::optional<Error>& bodyError = transfer->body->error();
      cancel(transfer, bodyError ? *bodyError : curlError(transfer, code),
             causeOfCurlCode(code, false, HopStage::body));
    });
  }

  // Ends a transfer that curl has not finished, freeing its connection.
  void cancel(Transfer* transfer, Error detail, Cause cause) {
    FetchFailure phase = transfer->step == HopStep::body ? FetchFailure::read : FetchFailure::fetch;
    cancelAs(transfer, phase, std::move(detail), cause);
  }

  void cancelAs(Transfer* transfer, FetchFailure phase, Error detail, Cause cause) {
    driver.remove(transfer->easy.get());
    // Taken out mid-transfer, perhaps paused: not a handle to use again.
    transfer->easy.reset();
    complete(transfer, failed(phase, std::move(detail), cause));
  }

  std::vector<HeardLast> silentTransfers(std::size_t count, SilenceClock::time_point before) const {
    std::vector<HeardLast> all;
    all.reserve(transfers.size());
    for (const auto& [key, transfer] : transfers) {
      if (!transfer->clock.held()) all.push_back({transfer->clock.lastHeard(), key});
    }
    return longestSilent(std::move(all), count, before);
  }

  std::size_t cancelSilent(std::size_t count, SilenceClock::time_point heardBefore) {
    std::size_t cancelled = 0;
    for (const HeardLast& fetch : silentTransfers(count, heardBefore)) {
      auto* transfer = static_cast<Transfer*>(const_cast<void*>(fetch.Fetch));
      // A done callback of one may have ended another meanwhile.
      if (!transfers.contains(transfer)) continue;
      cancelAs(transfer, FetchFailure::fetch,
               Error("cancelled: its upstream was silent longest while descriptors ran short"),
               Cause::shed);
      ++cancelled;
    }
    return cancelled;
  }

  static bool abandonedNow(const Transfer* transfer) {
    return transfer->abandoned && transfer->abandoned->load(std::memory_order_relaxed);
  }

  void cancelAbandoned() {
    std::vector<Transfer*> gone;
    for (auto& [key, transfer] : transfers) {
      if (abandonedNow(transfer.get())) gone.push_back(key);
    }
    for (Transfer* transfer : gone)
      cancel(transfer, Error("abandoned: nobody waits for it"), Cause::abandoned);
  }

  // Every fetch is watched against its time bounds while the settings give
  // it any.
  void startClock(Transfer* transfer) {
    transfer->clock = UpstreamClock(settings.UpstreamIdleTimeout, UpstreamClock::Clock::now());
    if (!transfer->clock.bounded()) return;
    transfer->clockWatched = true;
    upstreamCheck.watch();
  }

  void cancelOverdue() {
    const UpstreamClock::Clock::time_point now = UpstreamClock::Clock::now();
    std::vector<std::pair<Transfer*, Error>> overdue;
    for (auto& [key, transfer] : transfers) {
      if (std::optional<Error> why = transfer->clock.overdue(now)) {
        overdue.emplace_back(key, std::move(*why));
      }
    }
    for (auto& [transfer, why] : overdue) cancel(transfer, std::move(why), Cause::upstreamSilent);
  }

  static size_t onBodyData(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    if (transfer->step != HopStep::body || !transfer->body || abandonedNow(transfer)) return 0;
    transfer->clock.heard(UpstreamClock::Clock::now());
    // take() throws nothing, so nothing crosses curl's C frames.
    switch (transfer->body->take(std::string_view(data, length))) {
      case DownloadBody::Next::more:
        return length;
      case DownloadBody::Next::pause:
        // curl keeps these bytes and delivers them again after resume();
        // until then the wait is the service's, not the upstream's.
        transfer->clock.hold();
        return CURL_WRITEFUNC_PAUSE;
      case DownloadBody::Next::fail:
        break;
    }
    return 0;
  }

  static Error curlError(Transfer* transfer, CURLcode code) {
    if (transfer->stopReason) return *transfer->stopReason;
    if (!transfer->refusedAddress.empty()) {
      return Error("refused to connect to " + transfer->refusedAddress + ": " +
                   refusalReason(transfer->refusedReach));
    }
    std::string text =
        transfer->errorText[0] != '\0' ? transfer->errorText : curl_easy_strerror(code);
    return Error(text);
  }

  void finishHop(Transfer* transfer, CURLcode code) {
    switch (transfer->step) {
      case HopStep::interim:
        complete(transfer, failed(FetchFailure::fetch, curlError(transfer, code),
                                  transfer->stopReason
                                      ? transfer->stopCause
                                      : causeOfCurlCode(code, !transfer->refusedAddress.empty(),
                                                        stageBeforeAnswer(transfer->easy.get()))));
        return;
      case HopStep::follow:
        ++transfer->redirectsFollowed;
        startHop(transfer, parseRequestUrl(transfer->nextUrl));
        return;
      case HopStep::fail:
        complete(transfer, std::move(transfer->failure));
        return;
      case HopStep::body:
        break;
    }
    std::optional<Error> readError;
    Cause bodyCause =
        transfer->stopReason ? transfer->stopCause : causeOfCurlCode(code, false, HopStage::body);
    if (!transfer->body) {
      readError = curlError(transfer, code);
    } else if (transfer->body->error()) {
      readError = transfer->body->error();
      bodyCause = causeOfBodyError(*readError);
    } else if (code != CURLE_OK) {
      readError = curlError(transfer, code);
    } else if (Status ended = transfer->body->finish(); !ended.ok()) {
      readError = ended.error();
      bodyCause = causeOfBodyError(*readError);
    }
    FetchOutcome outcome;
    outcome.StatusCode = transfer->status;
    if (readError) {
      outcome.Failure = FetchFailure::read;
      outcome.Detail = std::move(readError);
      outcome.Cause = bodyCause;
    } else {
      outcome.ContentType = std::move(transfer->contentType);
      outcome.Body = transfer->body->takeBytes();
      outcome.BodyCharge = transfer->body->takeCharge();
    }
    complete(transfer, std::move(outcome));
  }

  void complete(Transfer* transfer, FetchOutcome outcome) {
    auto found = transfers.find(transfer);
    std::unique_ptr<Transfer> owned = std::move(found->second);
    transfers.erase(found);
    driver.setInFlight(transfers.size());
    if (owned->abandoned) abandonCheck.unwatch();
    if (owned->clockWatched) upstreamCheck.unwatch();
    if (owned->easy) {
      // A spare handle must not point at this transfer's URL and headers.
      curl_easy_setopt(owned->easy.get(), CURLOPT_CURLU, nullptr);
      curl_easy_setopt(owned->easy.get(), CURLOPT_HTTPHEADER, requestHeaders.get());
      giveBack(std::move(owned->easy));
    }
    Callback done = std::move(owned->done);
    owned.reset();
    done(std::move(outcome));
  }

  asio::io_context& ioc;
  ProxyEnv proxies;
  FetchSettings settings;
  HeaderList requestHeaders;
  std::string userAgent;
  std::vector<EasyHandle> spareHandles;
  // Outlives the transfers, whose bodies hold leases of it.
  std::shared_ptr<MemoryBudget> budget;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> transfers;
  std::uint64_t nextSerial = 1;
  // Looks for transfers whose AbandonSignal is raised, while any carries one.
  AbandonCheck abandonCheck;
  // Looks for transfers past their time bounds, while any has them; the
  // same periodic look, on its own interval.
  AbandonCheck upstreamCheck;
  // Lets posted calls find out that the shard has gone.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);
  // Declared after the handles it drives, so that it is destroyed first.
  CurlMultiDriver driver;
};

Fetcher::Fetcher(asio::io_context& ioc, ProxyEnv proxies, long maxIdleConnections,
                 std::shared_ptr<MemoryBudget> budget, FetchSettings settings)
    : impl_((initCurlOnce(), std::make_unique<Impl>(ioc, std::move(proxies), maxIdleConnections,
                                                    orOwnBudget(std::move(budget)), settings))) {}

Fetcher::~Fetcher() = default;

void Fetcher::fetch(std::string url, Callback done, AbandonSignal abandoned) {
  asio::dispatch(impl_->ioc, [impl = impl_.get(), url = std::move(url), done = std::move(done),
                              abandoned = std::move(abandoned)]() mutable {
    impl->start(std::move(url), std::move(done), std::move(abandoned));
  });
}

std::vector<SilenceClock::time_point> Fetcher::silentSince(std::size_t count) const {
  std::vector<SilenceClock::time_point> since;
  for (const HeardLast& fetch : impl_->silentTransfers(count, SilenceClock::time_point::max())) {
    since.push_back(fetch.At);
  }
  return since;
}

std::size_t Fetcher::cancelSilent(std::size_t count, SilenceClock::time_point heardBefore) {
  return impl_->cancelSilent(count, heardBefore);
}

}  // namespace lumaro

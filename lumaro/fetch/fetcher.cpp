// One shard of the outbound HTTP client: GETs image URLs with libcurl.
//
// Each GET is one Transfer that walks its redirect hops itself, so that each
// hop gets the proxy of its own scheme and only the final answer counts. This
// file only moves data between libcurl and the units that decide: URLs are
// parsed by normalizeUrl, headers read by ResponseHeaderReader, and what each
// answer leads to is decideHop's.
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
#include "lumaro/fetch/hop_decision.h"
#include "lumaro/fetch/response_headers.h"
#include "lumaro/fetch/url_normalizer.h"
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
// What one receive call of a transfer may take. curl's default, 16 KiB,
// costs a large body a receive call, a readiness check and a write callback
// per 16 KiB; this takes a loopback or LAN socket's whole backlog in one go.
// Each easy handle holds one such buffer for its lifetime.
constexpr long receiveBufferBytes = 256 * 1024;

bool initCurlOnce() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::shared_ptr<MemoryBudget> orOwnBudget(std::shared_ptr<MemoryBudget> budget) {
  return budget ? budget : std::make_shared<MemoryBudget>(defaultMemoryBudgetBytes());
}

FetchOutcome failed(FetchFailure failure, Error detail) {
  FetchOutcome outcome;
  outcome.Failure = failure;
  outcome.Detail = std::move(detail);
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
    EasyHandle easy;
    std::string url;
    Callback done;
    AbandonSignal abandoned;
    int redirectsFollowed = 0;
    char errorText[CURL_ERROR_SIZE] = {};
    // The address the guard last refused on this hop, for the failure's text.
    std::string refusedAddress;

    HopStep step = HopStep::interim;  // interim: no final answer yet
    // What the headers decided, acted on when curl reports the hop ended:
    // with step follow, the next hop's URL; with step fail, the outcome.
    std::string nextUrl;
    FetchOutcome failure;
    ResponseHeaderReader headers;
    long status = 0;
    std::string contentType;
    std::optional<DownloadBody> body;
    UpstreamSilence silence;
  };

  Impl(asio::io_context& context, ProxyEnv env, long maxIdleConnections,
       std::shared_ptr<MemoryBudget> memory)
      : ioc(context),
        proxies(std::move(env)),
        requestHeaders(curl_slist_append(nullptr, "Accept-Encoding: gzip")),
        userAgent(std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version),
        budget(std::move(memory)),
        abandonCheck(context, limits::abandonCheckInterval, [this] { cancelAbandoned(); }),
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
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits::connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, maxIdleSeconds);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Only gzip may be undone, so curl's own decoding (deflate, br, zstd) is off.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders.get());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBodyData);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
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
      complete(transfer, failed(FetchFailure::fetch, Error("abandoned before it started")));
      return;
    }
    if (abandoned) {
      transfer->abandoned = std::move(abandoned);
      abandonCheck.watch();
    }
    CURL* easy = transfer->easy.get();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer);
    guarded(transfer, [&] { startHop(transfer, normalizeUrl(transfer->url)); });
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

  void startHop(Transfer* transfer, Result<std::string> normal) {
    if (!normal) {
      complete(transfer, failed(FetchFailure::fetch, normal.error()));
      return;
    }
    transfer->url = std::move(normal.value());
    ProxyChoice proxy = chooseProxy(proxies, transfer->url);
    CURL* easy = transfer->easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
    // An explicit value, even empty, keeps curl from reading the environment
    // by its own rules (which differ: ALL_PROXY, no upper-case HTTP_PROXY).
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.Proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.NoProxy.c_str());
    transfer->step = HopStep::interim;
    transfer->errorText[0] = '\0';
    transfer->refusedAddress.clear();
    transfer->headers.reset();
    CURLMcode code = driver.add(easy);
    if (code != CURLM_OK) {
      complete(transfer, failed(FetchFailure::fetch, Error(curl_multi_strerror(code))));
    }
  }

  // Every socket curl opens passes here, once per address tried, so the
  // check holds for each resolved address and each redirect hop alike.
  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(user);
    std::optional<asio::ip::address> target = addressOf(&address->addr, address->addrlen);
    if (target && !mayConnectTo(*target)) {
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
    transfer->silence.heard();
    // No exception may cross curl's C frames; a header that cannot be kept
    // stops the transfer.
    try {
      if (!transfer->headers.readLine(std::string_view(data, length))) return length;
      return endOfHeaders(transfer) ? length : 0;
    } catch (const std::exception&) {
      return 0;
    }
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
        return false;
      case HopStep::body:
        break;
    }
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
    transfer->silence.waitForMemory(false);
    if (!granted) {
      cancel(transfer, Error("memory ran short while every download waited for more; this one "
                             "gave way"));
      return;
    }
    guarded(transfer, [&] {
      // curl delivers the kept bytes again inside this call. A failure there
      // reaches nobody but us: curl's multi handle would wait on.
      CURLcode code = curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
      if (code == CURLE_OK || !transfers.contains(transfer)) return;
      const std::optional<Error>& bodyError = transfer->body->error();
      cancel(transfer, bodyError ? *bodyError : curlError(transfer, code));
    });
  }

  // Ends a transfer that curl has not finished, freeing its connection.
  void cancel(Transfer* transfer, Error detail) {
    FetchFailure phase = transfer->step == HopStep::body ? FetchFailure::read : FetchFailure::fetch;
    cancelAs(transfer, phase, std::move(detail));
  }

  void cancelAs(Transfer* transfer, FetchFailure phase, Error detail) {
    driver.remove(transfer->easy.get());
    // Taken out mid-transfer, perhaps paused: not a handle to use again.
    transfer->easy.reset();
    complete(transfer, failed(phase, std::move(detail)));
  }

  std::vector<HeardLast> silentTransfers(std::size_t count, SilenceClock::time_point before) const {
    std::vector<HeardLast> all;
    all.reserve(transfers.size());
    for (const auto& [key, transfer] : transfers) {
      if (transfer->silence.counts()) all.push_back({transfer->silence.lastHeard(), key});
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
               Error("cancelled: its upstream was silent longest while descriptors ran short"));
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
    for (Transfer* transfer : gone) cancel(transfer, Error("abandoned: nobody waits for it"));
  }

  static size_t onBodyData(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    if (transfer->step != HopStep::body || !transfer->body || abandonedNow(transfer)) return 0;
    transfer->silence.heard();
    // take() throws nothing, so nothing crosses curl's C frames.
    switch (transfer->body->take(std::string_view(data, length))) {
      case DownloadBody::Next::more:
        return length;
      case DownloadBody::Next::pause:
        // curl keeps these bytes and delivers them again after resume().
        transfer->silence.waitForMemory(true);
        return CURL_WRITEFUNC_PAUSE;
      case DownloadBody::Next::fail:
        break;
    }
    return 0;
  }

  static Error curlError(Transfer* transfer, CURLcode code) {
    if (!transfer->refusedAddress.empty()) {
      return Error("refused to connect to " + transfer->refusedAddress +
                   ": link-local or metadata address");
    }
    std::string text =
        transfer->errorText[0] != '\0' ? transfer->errorText : curl_easy_strerror(code);
    return Error(text);
  }

  void finishHop(Transfer* transfer, CURLcode code) {
    switch (transfer->step) {
      case HopStep::interim:
        complete(transfer, failed(FetchFailure::fetch, curlError(transfer, code)));
        return;
      case HopStep::follow:
        ++transfer->redirectsFollowed;
        startHop(transfer, std::move(transfer->nextUrl));
        return;
      case HopStep::fail:
        complete(transfer, std::move(transfer->failure));
        return;
      case HopStep::body:
        break;
    }
    std::optional<Error> readError;
    if (!transfer->body) {
      readError = curlError(transfer, code);
    } else if (transfer->body->error()) {
      readError = transfer->body->error();
    } else if (code != CURLE_OK) {
      readError = curlError(transfer, code);
    } else if (Status ended = transfer->body->finish(); !ended.ok()) {
      readError = ended.error();
    }
    FetchOutcome outcome;
    outcome.StatusCode = transfer->status;
    if (readError) {
      outcome.Failure = FetchFailure::read;
      outcome.Detail = std::move(readError);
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
    if (owned->easy) giveBack(std::move(owned->easy));
    Callback done = std::move(owned->done);
    owned.reset();
    done(std::move(outcome));
  }

  asio::io_context& ioc;
  ProxyEnv proxies;
  HeaderList requestHeaders;
  std::string userAgent;
  std::vector<EasyHandle> spareHandles;
  // Outlives the transfers, whose bodies hold leases of it.
  std::shared_ptr<MemoryBudget> budget;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> transfers;
  std::uint64_t nextSerial = 1;
  // Looks for transfers whose AbandonSignal is raised, while any carries one.
  AbandonCheck abandonCheck;
  // Lets posted calls find out that the shard has gone.
  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);
  // Declared after the handles it drives, so that it is destroyed first.
  CurlMultiDriver driver;
};

Fetcher::Fetcher(asio::io_context& ioc, ProxyEnv proxies, long maxIdleConnections,
                 std::shared_ptr<MemoryBudget> budget)
    : impl_((initCurlOnce(), std::make_unique<Impl>(ioc, std::move(proxies), maxIdleConnections,
                                                    orOwnBudget(std::move(budget))))) {}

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

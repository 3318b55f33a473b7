// The one shared outbound HTTP client: GETs image URLs with libcurl.
//
// libcurl's multi interface is driven by Asio: curl names the sockets and
// timeouts it waits for, Asio waits on them, and everything runs on the
// shard's io_context thread.
#include "fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gzip_decoder.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;

// A connection attempt that has not completed by then is given up.
constexpr long connectTimeoutMs = 30'000;
// The tenth redirect answer in a row fails the fetch, so nine are followed.
constexpr int maxRedirectAnswers = 10;
// An idle connection older than this is closed instead of reused.
constexpr long maxIdleSeconds = 90;
constexpr const char* allowedProtocols = "http,https";
// Easy handles kept configured for reuse; beyond this many idle ones, a
// finished handle is freed.
constexpr std::size_t maxSpareHandles = 32;
// A Content-Length is a claim, not a fact: at most this much is reserved for
// the body before its bytes arrive.
constexpr curl_off_t maxReserve = 64 << 20;

bool initCurlOnce() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

FetchOutcome failed(FetchFailure failure, Error detail) {
  FetchOutcome outcome;
  outcome.Failure = failure;
  outcome.Detail = std::move(detail);
  return outcome;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// True when the text after the scheme starts with "//" and a host: curl
// would otherwise take the first path segment of "http:///x" for the host.
bool namesAuthority(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = text.substr(colon + 1);
  return rest.size() > 2 && rest.starts_with("//") && rest.find_first_of("/?#", 2) != 2;
}

// Parses url (resolved against base when given, as for a Location value) and
// returns it in the form handed to curl: spaces and non-ASCII bytes
// percent-encoded, the scheme one we fetch, a host present.
Result<std::string> normalizeUrl(const std::string& url, const std::string* base) {
  std::size_t colon = url.find(':');
  bool absolute = colon != std::string::npos && colon > 0 && colon < url.find_first_of("/?#");
  if (absolute && !namesAuthority(url)) return Error("no host in URL");
  if (!absolute && base == nullptr) return Error("not an absolute URL");
  CURLU* handle = curl_url();
  if (handle == nullptr) return Error("out of memory");
  constexpr unsigned int flags = CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  CURLUcode code = CURLUE_OK;
  if (!absolute) code = curl_url_set(handle, CURLUPART_URL, base->c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_set(handle, CURLUPART_URL, url.c_str(), flags);
  char* scheme = nullptr;
  char* host = nullptr;
  char* text = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
  if (code == CURLUE_OK) code = curl_url_get(handle, CURLUPART_HOST, &host, 0);
  if (code == CURLUE_OK) code = curl_url_get(handle, CURLUPART_URL, &text, 0);
  Result<std::string> result = Error("");
  if (code != CURLUE_OK) {
    result = Error(std::string("bad URL: ") + curl_url_strerror(code));
  } else if (std::string_view(scheme) != "http" && std::string_view(scheme) != "https") {
    result = Error(std::string("unsupported protocol scheme \"") + scheme + "\"");
  } else if (*host == '\0') {
    result = Error("no host in URL");
  } else {
    result = std::string(text);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(text);
  curl_url_cleanup(handle);
  return result;
}

}  // namespace

struct Fetcher::Impl {
  // One socket that curl asked us to watch.
  struct Watch {
    explicit Watch(asio::io_context& ioc) : descriptor(ioc) {}
    asio::posix::stream_descriptor descriptor;
    int want = 0;  // CURL_POLL_* bits
    bool readArmed = false;
    bool writeArmed = false;
    bool removed = false;  // curl is done with it; the descriptor no longer owns the fd
  };

  // One GET with its redirect hops.
  struct Transfer {
    enum class Stage { awaitingFinal, redirecting, non200, body };

    Impl* owner = nullptr;
    CURL* easy = nullptr;
    std::string url;
    Callback done;
    int redirectAnswers = 0;
    char errorText[CURL_ERROR_SIZE] = {};

    // State of the answer whose header lines are arriving.
    Stage stage = Stage::awaitingFinal;
    bool blockHasContentType = false;
    std::string blockContentType;
    std::string blockContentEncoding;
    std::string blockLocation;

    long status = 0;
    std::string contentType;
    std::string body;
    std::optional<GzipDecoder> gzip;
    std::optional<Error> readError;
  };

  Impl(asio::io_context& context, ProxyEnv env, long maxIdleConnections)
      : ioc(context), timer(ioc), proxies(std::move(env)) {
    initCurlOnce();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxIdleConnections);
    requestHeaders = curl_slist_append(nullptr, "Accept-Encoding: gzip");
    userAgent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  }

  ~Impl() {
    for (Transfer* transfer : transfers) {
      curl_multi_remove_handle(multi, transfer->easy);
      curl_easy_cleanup(transfer->easy);
      delete transfer;
    }
    transfers.clear();
    for (CURL* easy : spareHandles) curl_easy_cleanup(easy);
    spareHandles.clear();
    curl_multi_cleanup(multi);
    // Sockets curl still had open are closed by curl; ours must only let go.
    for (auto& [fd, watch] : watches) {
      watch->removed = true;
      watch->descriptor.release();
    }
    watches.clear();
    curl_slist_free_all(requestHeaders);
  }

  // A configured easy handle: a spare one when there is one, else a new one.
  CURL* takeHandle() {
    if (!spareHandles.empty()) {
      CURL* easy = spareHandles.back();
      spareHandles.pop_back();
      return easy;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, allowedProtocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, allowedProtocols);
    // Redirects are followed here, hop by hop, so that each hop gets the
    // proxy of its own scheme and only the final answer's status counts.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, maxIdleSeconds);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Only gzip may be undone, so curl's own decoding (deflate, br, zstd) is off.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBodyData);
    return easy;
  }

  // Keeps a detached handle for the next transfer; set-up is not free.
  void giveBack(CURL* easy) {
    if (spareHandles.size() < maxSpareHandles) {
      spareHandles.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }

  void start(std::string url, Callback done) {
    auto* transfer = new Transfer;
    transfer->owner = this;
    transfer->url = std::move(url);
    transfer->done = std::move(done);
    transfer->easy = takeHandle();
    transfers.insert(transfer);
    if (transfer->easy == nullptr) {
      complete(transfer, failed(FetchFailure::fetch, Error("cannot create transfer")));
      return;
    }
    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
    startHop(transfer);
  }

  void startHop(Transfer* transfer) {
    Result<std::string> normal = normalizeUrl(transfer->url, nullptr);
    if (!normal) {
      complete(transfer, failed(FetchFailure::fetch, normal.error()));
      return;
    }
    transfer->url = std::move(normal.value());
    ProxyChoice proxy = chooseProxy(proxies, transfer->url);
    CURL* easy = transfer->easy;
    curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
    // An explicit value, even empty, keeps curl from reading the environment
    // by its own rules (which differ: ALL_PROXY, no upper-case HTTP_PROXY).
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.Proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.NoProxy.c_str());
    transfer->stage = Transfer::Stage::awaitingFinal;
    transfer->errorText[0] = '\0';
    resetHeaderBlock(transfer);
    CURLMcode code = curl_multi_add_handle(multi, easy);
    if (code != CURLM_OK) {
      complete(transfer, failed(FetchFailure::fetch, Error(curl_multi_strerror(code))));
    }
  }

  static void resetHeaderBlock(Transfer* transfer) {
    transfer->blockHasContentType = false;
    transfer->blockContentType.clear();
    transfer->blockContentEncoding.clear();
    transfer->blockLocation.clear();
  }

  static size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      resetHeaderBlock(transfer);
      return length;
    }
    if (trimSpace(line).empty()) return endOfHeaders(transfer) ? length : 0;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Type")) {
      if (!transfer->blockHasContentType) {
        transfer->blockHasContentType = true;
        transfer->blockContentType = value;
      }
    } else if (equalsIgnoringCase(name, "Content-Encoding")) {
      if (transfer->blockContentEncoding.empty()) transfer->blockContentEncoding = value;
    } else if (equalsIgnoringCase(name, "Location")) {
      if (transfer->blockLocation.empty()) transfer->blockLocation = value;
    }
    return length;
  }

  // Decides, once an answer's headers are complete, what happens next.
  // Returns false to stop the transfer here.
  static bool endOfHeaders(Transfer* transfer) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;  // an interim answer; the real one follows
    if (isFollowedRedirect(status) && !transfer->blockLocation.empty()) {
      // The redirect's body is not wanted; the next hop starts when curl
      // reports this one finished.
      transfer->stage = Transfer::Stage::redirecting;
      return false;
    }
    transfer->status = status;
    if (status != 200) {
      transfer->stage = Transfer::Stage::non200;
      return false;
    }
    transfer->stage = Transfer::Stage::body;
    transfer->contentType = transfer->blockContentType;
    if (equalsIgnoringCase(transfer->blockContentEncoding, "gzip")) {
      transfer->gzip.emplace();
    } else {
      curl_off_t length = -1;
      curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0) {
        transfer->body.reserve(static_cast<std::size_t>(std::min<curl_off_t>(length, maxReserve)));
      }
    }
    return true;
  }

  static size_t onBodyData(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    if (transfer->stage != Transfer::Stage::body) return 0;
    std::string_view piece(data, length);
    // No exception may cross curl's C frames: a body too large for memory is
    // a failed read like any other.
    try {
      if (transfer->gzip) {
        if (Status bad = transfer->gzip->write(piece, transfer->body)) {
          transfer->readError = *bad;
          return 0;
        }
      } else {
        transfer->body.append(piece);
      }
    } catch (const std::exception& e) {
      transfer->readError = Error(std::string("cannot hold the body: ") + e.what());
      return 0;
    }
    return length;
  }

  Error curlError(Transfer* transfer, CURLcode code) {
    std::string text =
        transfer->errorText[0] != '\0' ? transfer->errorText : curl_easy_strerror(code);
    return Error(text);
  }

  void finishHop(Transfer* transfer, CURLcode code) {
    using Stage = Transfer::Stage;
    switch (transfer->stage) {
      case Stage::awaitingFinal:
        complete(transfer, failed(FetchFailure::fetch, curlError(transfer, code)));
        return;
      case Stage::redirecting: {
        if (++transfer->redirectAnswers >= maxRedirectAnswers) {
          complete(transfer, failed(FetchFailure::fetch, Error("stopped after 10 redirects")));
          return;
        }
        Result<std::string> next = normalizeUrl(transfer->blockLocation, &transfer->url);
        if (!next) {
          complete(transfer, failed(FetchFailure::fetch, next.error()));
          return;
        }
        transfer->url = std::move(next.value());
        startHop(transfer);
        return;
      }
      case Stage::non200: {
        FetchOutcome outcome;
        outcome.Failure = FetchFailure::non200;
        outcome.Status = transfer->status;
        complete(transfer, std::move(outcome));
        return;
      }
      case Stage::body:
        break;
    }
    std::optional<Error> readError = transfer->readError;
    if (!readError && code != CURLE_OK) readError = curlError(transfer, code);
    if (!readError && transfer->gzip) readError = transfer->gzip->finish();
    FetchOutcome outcome;
    outcome.Status = transfer->status;
    if (readError) {
      outcome.Failure = FetchFailure::read;
      outcome.Detail = std::move(readError);
    } else {
      outcome.ContentType = std::move(transfer->contentType);
      outcome.Body = std::move(transfer->body);
    }
    complete(transfer, std::move(outcome));
  }

  void complete(Transfer* transfer, FetchOutcome outcome) {
    Callback done = std::move(transfer->done);
    transfers.erase(transfer);
    if (transfer->easy != nullptr) giveBack(transfer->easy);
    delete transfer;
    done(std::move(outcome));
  }

  void drainMessages() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      curl_multi_remove_handle(multi, easy);
      finishHop(transfer, code);
    }
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    drainMessages();
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
    if ((watch->want & CURL_POLL_IN) && !watch->readArmed) {
      watch->readArmed = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this, fd, watch](const boost::system::error_code& ec) {
                                     watch->readArmed = false;
                                     onReady(fd, watch, ec, CURL_CSELECT_IN);
                                   });
    }
    if ((watch->want & CURL_POLL_OUT) && !watch->writeArmed) {
      watch->writeArmed = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [this, fd, watch](const boost::system::error_code& ec) {
                                     watch->writeArmed = false;
                                     onReady(fd, watch, ec, CURL_CSELECT_OUT);
                                   });
    }
  }

  void onReady(curl_socket_t fd, const std::shared_ptr<Watch>& watch,
               const boost::system::error_code& ec, int events) {
    if (watch->removed || ec == asio::error::operation_aborted) return;
    act(fd, ec ? CURL_CSELECT_ERR : events);
    if (!watch->removed) arm(fd, watch);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto found = self->watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found != self->watches.end()) {
        found->second->removed = true;
        found->second->descriptor.release();
        self->watches.erase(found);
      }
      return 0;
    }
    std::shared_ptr<Watch> watch;
    if (found == self->watches.end()) {
      watch = std::make_shared<Watch>(self->ioc);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) return 0;  // cannot happen for a socket; the transfer then waits on its timer
      self->watches.emplace(fd, watch);
    } else {
      watch = found->second;
    }
    watch->want = what;
    self->arm(fd, watch);
    return 0;
  }

  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->timer.cancel();
    if (timeoutMs < 0) return 0;
    self->timer.expires_after(std::chrono::milliseconds(timeoutMs));
    self->timer.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  asio::io_context& ioc;
  asio::steady_timer timer;
  ProxyEnv proxies;
  CURLM* multi = nullptr;
  curl_slist* requestHeaders = nullptr;
  std::string userAgent;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_set<Transfer*> transfers;
  std::vector<CURL*> spareHandles;
};

Fetcher::Fetcher(asio::io_context& ioc, ProxyEnv proxies, long maxIdleConnections)
    : impl_(std::make_unique<Impl>(ioc, std::move(proxies), maxIdleConnections)) {}

Fetcher::~Fetcher() = default;

void Fetcher::fetch(std::string url, Callback done) {
  asio::dispatch(impl_->ioc,
                 [impl = impl_.get(), url = std::move(url), done = std::move(done)]() mutable {
                   impl->start(std::move(url), std::move(done));
                 });
}

}  // namespace lumaro

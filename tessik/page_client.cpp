// Posts the listing form for one start value and parses the answer. This is
// the one file that talks to libcurl; its error codes end here as texts.
#include "tessik/page_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "tessik/form_encoding.h"
#include "tessik/gzip_decoder.h"

namespace tessik {
namespace {

constexpr const char* userAgent = "Tessik/1.0";
// The number of primes asked for per page.
constexpr const char* primesPerPage = "600";
// The tenth redirect answer in a row ends the exchange: a chain that long is
// a loop, not a page that moved.
constexpr int maxRedirects = 10;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

const char* firstNonEmptyEnv(const char* name, const char* fallback) {
  for (const char* key : {name, fallback}) {
    const char* value = std::getenv(key);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What arrived of one answer, as curl hands it over.
struct Answer {
  long status = 0;
  bool headersComplete = false;
  bool hasLocation = false;
  std::string contentEncoding;
  std::string body;

  // The final answer's headers are in when a complete header block arrived
  // that is neither informational nor a redirect to be followed.
  bool isFinal() const {
    return headersComplete && status >= 200 && !(isFollowedRedirect(status) && hasLocation);
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new header block: an informational answer or a redirect came before.
    answer = Answer{};
    const size_t space = line.find(' ');
    if (space != std::string_view::npos)
      answer.status = std::strtol(line.data() + space + 1, nullptr, 10);
  } else if (trimmed(line).empty()) {
    answer.headersComplete = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Encoding") && answer.contentEncoding.empty()) {
      answer.contentEncoding = value;
    } else if (equalsIgnoringCase(name, "Location") && !value.empty()) {
      answer.hasLocation = true;
    }
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  if (isFollowedRedirect(answer.status) && answer.hasLocation) return size * count;
  // The body of an unexpected status is never read: stopping here spares
  // waiting for an error page that may never end.
  if (answer.status != 200) return CURL_WRITEFUNC_ERROR;
  answer.body.append(data, size * count);
  return size * count;
}

// Tells libcurl to abandon the transfer once a stop has been asked for.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& stopRequested = *static_cast<const std::function<bool()>*>(user);
  return stopRequested() ? 1 : 0;
}

class EasyHandle {
 public:
  EasyHandle() : handle_(curl_easy_init()) {}
  ~EasyHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

class HeaderList {
 public:
  explicit HeaderList(std::initializer_list<const char*> lines) {
    for (const char* line : lines) list_ = curl_slist_append(list_, line);
  }
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Checks that url can be parsed before any connection is tried.
Status checkUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Error("out of memory");
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(code));
  return {};
}

}  // namespace

ProxySettings proxySettingsFromEnvironment() {
  return {firstNonEmptyEnv("HTTP_PROXY", "http_proxy"), firstNonEmptyEnv("NO_PROXY", "no_proxy")};
}

Result<std::unique_ptr<PageClient>> PageClient::create(ClientSettings settings) {
  static std::once_flag initialised;
  static CURLcode initResult = CURLE_OK;
  std::call_once(initialised, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initResult != CURLE_OK) return Error(curl_easy_strerror(initResult));
  CURLSH* share = curl_share_init();
  if (share == nullptr) return Error("cannot create connection pool");
  // One thread uses the pool, so no lock callbacks are needed.
  if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return Error("cannot create connection pool");
  }
  return std::unique_ptr<PageClient>(new PageClient(std::move(settings), share));
}

PageClient::PageClient(ClientSettings settings, void* share)
    : settings_(std::move(settings)), share_(share) {}

PageClient::~PageClient() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

Result<PrimePage> PageClient::fetchPrimesPage(std::int64_t start) {
  const std::string form =
      encodeForm({{"numberInput", std::to_string(start)}, {"primePageInput", primesPerPage}});

  if (const Status checked = checkUrl(settings_.url); !checked.ok()) {
    return Error::wrap("failed to create request", checked.error());
  }
  EasyHandle easy;
  if (easy.get() == nullptr) {
    return Error::wrap("failed to create request", Error("cannot create transfer"));
  }
  // "Expect:" stops curl from holding the body back for a 100 Continue.
  // Accept-Encoding is set by hand and decoding left to us, so that only gzip
  // is offered and only an answer labelled gzip is inflated.
  const HeaderList postHeaders{"Content-Type: application/x-www-form-urlencoded",
                               "Accept-Encoding: gzip", "Expect:"};
  const HeaderList getHeaders{"Accept-Encoding: gzip"};

  char errorText[CURL_ERROR_SIZE];
  Answer answer;
  CURL* curl = easy.get();
  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_USERAGENT, userAgent);
  set(CURLOPT_PROXY, settings_.proxy.proxy.c_str());
  set(CURLOPT_NOPROXY, settings_.proxy.noProxy.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &answer);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &answer);
  if (settings_.stopRequested) {
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, &settings_.stopRequested);
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (setup != CURLE_OK) {
    return Error::wrap("failed to create request", Error(curl_easy_strerror(setup)));
  }

  // Redirects are followed here rather than by curl so that exactly 301, 302
  // and 303 turn into a GET without the form, 307 and 308 repeat the POST,
  // and the redirect limit reads the same whatever curl's version says.
  const auto deadline = std::chrono::steady_clock::now() + settings_.exchangeTimeout;
  std::string url = settings_.url;
  bool post = true;
  for (int redirects = 0;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    if (post) {
      set(CURLOPT_POSTFIELDS, form.c_str());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
      set(CURLOPT_HTTPHEADER, postHeaders.get());
    } else {
      set(CURLOPT_HTTPGET, 1L);
      set(CURLOPT_HTTPHEADER, getHeaders.get());
    }
    if (setup != CURLE_OK) {
      return Error::wrap("failed to create request", Error(curl_easy_strerror(setup)));
    }
    errorText[0] = '\0';
    answer = Answer{};
    const CURLcode code = curl_easy_perform(curl);
    const std::string cause = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    const std::string sendContext = "Post \"" + url + "\"";

    const bool redirected =
        answer.headersComplete && isFollowedRedirect(answer.status) && answer.hasLocation;
    // A redirect's own body is of no interest, so a transfer that broke
    // inside it still leads on to the new location.
    if (code != CURLE_OK && !answer.isFinal() && !redirected) {
      return Error::wrap("failed to send request", Error(sendContext + ": " + cause));
    }
    if (redirected) {
      char* next = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr) {
        return Error::wrap("failed to send request",
                           Error(sendContext + ": failed to parse Location header"));
      }
      if (++redirects >= maxRedirects) {
        return Error::wrap("failed to send request",
                           Error("Post \"" + std::string(next) + "\": stopped after " +
                                 std::to_string(maxRedirects) + " redirects"));
      }
      url = next;
      if (answer.status != 307 && answer.status != 308) post = false;
      continue;
    }
    if (answer.status != 200) {
      return Error("unexpected status code: " + std::to_string(answer.status));
    }
    if (code != CURLE_OK) {
      return Error::wrap("failed to read response body", Error(cause));
    }
    break;
  }

  if (equalsIgnoringCase(answer.contentEncoding, "gzip")) {
    Result<std::string> inflated = gunzip(answer.body);
    if (!inflated) return Error::wrap("failed to read response body", inflated.error());
    answer.body = std::move(*inflated);
  }
  return settings_.parse(answer.body);
}

}  // namespace tessik

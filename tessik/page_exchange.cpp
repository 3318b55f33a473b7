// One HTTP exchange with the listing service through libcurl.
#include "tessik/page_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace tessik {
namespace {

constexpr const char* userAgent = "Tessik/1.0";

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

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& result = *static_cast<ExchangeResult*>(user);
  PageAnswer& answer = result.Answer;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new header block: an informational answer or a redirect came before.
    answer.Status = 0;
    answer.HeadersComplete = false;
    answer.HasLocation = false;
    result.ContentEncoding.clear();
    result.Body.clear();
    const size_t space = line.find(' ');
    if (space != std::string_view::npos)
      answer.Status = std::strtol(line.data() + space + 1, nullptr, 10);
  } else if (trimmed(line).empty()) {
    answer.HeadersComplete = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Encoding") && result.ContentEncoding.empty()) {
      result.ContentEncoding = value;
    } else if (equalsIgnoringCase(name, "Location") && !value.empty()) {
      answer.HasLocation = true;
    }
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& result = *static_cast<ExchangeResult*>(user);
  if (isFollowedRedirect(result.Answer.Status) && result.Answer.HasLocation) return size * count;
  // The body of an unexpected status is never read: stopping here spares
  // waiting for an error page that may never end.
  if (result.Answer.Status != 200) return CURL_WRITEFUNC_ERROR;
  result.Body.append(data, size * count);
  return size * count;
}

// Tells libcurl to abandon the transfer once a stop has been asked for.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& stopRequested = *static_cast<const std::function<bool()>*>(user);
  return stopRequested() ? 1 : 0;
}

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

Error setupError(CURLcode code) {
  return Error::wrap("failed to create request", Error(curl_easy_strerror(code)));
}

}  // namespace

struct PageExchange::Impl {
  CURL* curl = curl_easy_init();
  // "Expect:" stops curl from holding the body back for a 100 Continue.
  // Accept-Encoding is set by hand and decoding left to us, so that only
  // gzip is offered and only an answer labelled gzip is inflated.
  HeaderList postHeaders{"Content-Type: application/x-www-form-urlencoded", "Accept-Encoding: gzip",
                         "Expect:"};
  HeaderList getHeaders{"Accept-Encoding: gzip"};
  char errorText[CURL_ERROR_SIZE] = {};
  ExchangeResult result;
  CURLcode setup = CURLE_OK;

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
  template <typename Value>
  void set(CURLoption option, Value value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(curl, option, value);
  }
  void setUp(const ClientSettings& settings, void* share);
};

void PageExchange::Impl::setUp(const ClientSettings& settings, void* share) {
  set(CURLOPT_SHARE, static_cast<CURLSH*>(share));
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the caller rather than by curl so that exactly
  // 301, 302 and 303 turn into a GET without the form, 307 and 308 repeat
  // the POST, and the redirect limit reads the same whatever curl's version.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_USERAGENT, userAgent);
  set(CURLOPT_PROXY, settings.Proxy.Url.c_str());
  set(CURLOPT_NOPROXY, settings.Proxy.NoProxy.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.ConnectTimeout.count()));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &result);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &result);
  if (settings.StopRequested) {
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, &settings.StopRequested);
    set(CURLOPT_NOPROGRESS, 0L);
  }
}

Result<std::unique_ptr<PageExchange>> PageExchange::create(const ClientSettings& settings,
                                                           void* share) {
  auto impl = std::make_unique<Impl>();
  if (impl->curl == nullptr) {
    return Error::wrap("failed to create request", Error("cannot create transfer"));
  }
  impl->setUp(settings, share);
  if (impl->setup != CURLE_OK) return setupError(impl->setup);
  return std::unique_ptr<PageExchange>(new PageExchange(std::move(impl)));
}

PageExchange::PageExchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageExchange::~PageExchange() = default;

Result<ExchangeResult> PageExchange::run(const std::string& url, bool post, const std::string& form,
                                         std::chrono::milliseconds timeLeft) {
  Impl& self = *impl_;
  self.set(CURLOPT_URL, url.c_str());
  self.set(CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(timeLeft.count())));
  if (post) {
    self.set(CURLOPT_POSTFIELDS, form.c_str());
    self.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    self.set(CURLOPT_HTTPHEADER, self.postHeaders.get());
  } else {
    self.set(CURLOPT_HTTPGET, 1L);
    self.set(CURLOPT_HTTPHEADER, self.getHeaders.get());
  }
  if (self.setup != CURLE_OK) return setupError(self.setup);
  self.errorText[0] = '\0';
  self.result = ExchangeResult{};
  self.result.Answer.Url = url;
  const CURLcode code = curl_easy_perform(self.curl);
  PageAnswer& answer = self.result.Answer;
  answer.Transferred = code == CURLE_OK;
  answer.Cause = self.errorText[0] != '\0' ? self.errorText : curl_easy_strerror(code);
  if (answer.isRedirect()) {
    char* next = nullptr;
    if (curl_easy_getinfo(self.curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr)
      answer.RedirectUrl = next;
  }
  return std::move(self.result);
}

Status checkUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Error("out of memory");
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(code));
  return {};
}

}  // namespace tessik

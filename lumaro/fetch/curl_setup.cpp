// How an easy handle is set up for the fetcher's GETs, and how a hop's URL
// is handed to it.
#include "lumaro/fetch/curl_setup.h"

#include <algorithm>
#include <string>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

constexpr const char* allowedProtocols = "http,https";

// Sets the parts of a direct hop one by one; false when curl refuses one.
CURLUcode setDirectParts(CURLU* parts, const RequestUrl& url) {
  CURLUcode code = CURLUE_OK;
  const auto set = [&](CURLUPart part, const std::string& value) {
    if (code == CURLUE_OK) code = curl_url_set(parts, part, value.c_str(), 0);
  };
  set(CURLUPART_SCHEME, url.Scheme);
  set(CURLUPART_HOST, url.Host);
  if (!url.Port.empty()) set(CURLUPART_PORT, url.Port);
  const std::size_t colon = std::min(url.UserInfo.find(':'), url.UserInfo.size());
  if (!url.UserInfo.empty()) set(CURLUPART_USER, url.UserInfo.substr(0, colon));
  if (colon < url.UserInfo.size()) set(CURLUPART_PASSWORD, url.UserInfo.substr(colon + 1));
  return code;
}

}  // namespace

bool initCurlOnce() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

EasyHandle newConfiguredHandle(const CurlCallbacks& callbacks, curl_slist* requestHeaders,
                               const char* userAgent) {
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
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(limits::upstreamIdleConnectionLifetime.count()));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Only gzip may be undone, so curl's own decoding (deflate, br, zstd) is off.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, limits::receiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, callbacks.OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, callbacks.OnBodyData);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, callbacks.OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, callbacks.OnConnected);
  return handle;
}

// What goes out is ours: a CURLU for where to connect, and the request
// target exactly (CURLOPT_REQUEST_TARGET). curl 7.88 lower-cases the
// escapes of a path set as a part and drops an empty query; it also sends a
// set target to a proxy in place of the whole URL. So only a direct hop has
// its parts set one by one and its target set; a hop that may go through a
// proxy (NO_PROXY is matched by curl) has the CURLU read from our text, with
// PATH_AS_IS so that dot segments stay, and curl forms the request line.
Status handUrlToCurl(CURL* easy, const RequestUrl& url, bool mayUseProxy,
                     curl_slist* requestHeaders, CurlHopUrl& kept) {
  UrlHandle parts(curl_url());
  if (parts == nullptr) return Error("out of memory");
  const CURLUcode code =
      mayUseProxy ? curl_url_set(parts.get(), CURLUPART_URL, url.text().c_str(), CURLU_PATH_AS_IS)
                  : setDirectParts(parts.get(), url);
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
  curl_easy_setopt(easy, CURLOPT_CURLU, parts.get());
  curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, mayUseProxy ? nullptr : url.target().c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers ? headers.get() : requestHeaders);
  kept.Parts = std::move(parts);
  kept.HostHeaders = std::move(headers);
  return Status();
}

void detachHop(CURL* easy, curl_slist* requestHeaders) {
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders);
}

}  // namespace lumaro

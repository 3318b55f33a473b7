// Strict parsing of the URLs that the service fetches and of redirect targets.
#include "lumaro/fetch/url_normalizer.h"

#include <curl/curl.h>

#include <memory>

#include "lumaro/fetch/curl_handles.h"
#include "lumaro/hex_digit.h"

namespace lumaro {
namespace {

// curl takes C strings, so a NUL would silently cut the URL short, and it
// lets a lone "%" through; both are refused before curl sees the text.
Status checkCharacters(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto byte = static_cast<unsigned char>(url[i]);
    if (byte < 0x20 || byte == 0x7f) return Error("control character in URL");
    if (byte == '%' &&
        (i + 2 >= url.size() || hexValue(url[i + 1]) < 0 || hexValue(url[i + 2]) < 0)) {
      return Error("invalid escape in URL");
    }
  }
  return Status();
}

// True when the text after the scheme starts with "//" and a host: curl
// would otherwise take the first path segment of "http:///x" for the host.
bool namesAuthority(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = text.substr(colon + 1);
  return rest.size() > 2 && rest.starts_with("//") && rest.find_first_of("/?#", 2) != 2;
}

Result<std::string> getPart(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  CURLUcode code = curl_url_get(handle, part, &raw, 0);
  CurlText text(raw);
  if (code != CURLUE_OK) return Error(std::string("bad URL: ") + curl_url_strerror(code));
  return std::string(text.get());
}

}  // namespace

Result<std::string> normalizeUrl(std::string_view url, std::string_view base) {
  if (Status checked = checkCharacters(url); !checked.ok()) return checked.error();
  std::size_t colon = url.find(':');
  bool absolute = colon != std::string_view::npos && colon > 0 && colon < url.find_first_of("/?#");
  if (absolute && !namesAuthority(url)) return Error("no host in URL");
  if (!absolute && base.empty()) return Error("not an absolute URL");
  UrlHandle handle(curl_url());
  if (handle == nullptr) return Error("out of memory");
  CURLUcode code = CURLUE_OK;
  if (!absolute) code = curl_url_set(handle.get(), CURLUPART_URL, std::string(base).c_str(), 0);
  constexpr unsigned int flags = CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (code == CURLUE_OK) {
    code = curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), flags);
  }
  if (code != CURLUE_OK) return Error(std::string("bad URL: ") + curl_url_strerror(code));
  Result<std::string> scheme = getPart(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return scheme.error();
  if (*scheme != "http" && *scheme != "https") {
    return Error("unsupported protocol scheme \"" + *scheme + "\"");
  }
  Result<std::string> host = getPart(handle.get(), CURLUPART_HOST);
  if (!host) return host.error();
  if (host->empty()) return Error("no host in URL");
  return getPart(handle.get(), CURLUPART_URL);
}

}  // namespace lumaro

// Chooses the outbound proxy for a URL from the environment's proxy variables.
#include "lumaro/fetch/proxy_config.h"

namespace lumaro {
namespace {

// Takes the proxy variables through a caller-supplied lookup into a ProxyEnv, then matches a URL's
// scheme against that copy, so choosing a proxy needs no further lookup.
std::string firstSet(const std::function<const char*(const char*)>& lookup, const char* upper,
                     const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = lookup(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

bool hasSchemeIgnoringCase(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 1 || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

ProxyEnv readProxyEnv(const std::function<const char*(const char*)>& lookup) {
  return {firstSet(lookup, "HTTP_PROXY", "http_proxy"),
          firstSet(lookup, "HTTPS_PROXY", "https_proxy"), firstSet(lookup, "NO_PROXY", "no_proxy")};
}

ProxyChoice chooseProxy(const ProxyEnv& env, std::string_view url) {
  ProxyChoice choice;
  choice.NoProxy = env.NoProxy;
  if (hasSchemeIgnoringCase(url, "http")) {
    choice.Proxy = env.HttpProxy;
  } else if (hasSchemeIgnoringCase(url, "https")) {
    choice.Proxy = env.HttpsProxy;
  }
  return choice;
}

}  // namespace lumaro

// Chooses the outbound proxy for a URL from the environment's proxy variables.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace lumaro {

// The proxy variables as read once from the environment.
struct ProxyEnv {
  std::string HttpProxy;   // "HTTP_PROXY", else "http_proxy"
  std::string HttpsProxy;  // "HTTPS_PROXY", else "https_proxy"
  std::string NoProxy;     // "NO_PROXY", else "no_proxy"
};

// Reads the variables through getenv-like lookup (returning nullptr when
// unset). The upper-case name wins unless it is unset or empty. No other
// variable counts: "ALL_PROXY" in particular is ignored.
ProxyEnv readProxyEnv(const std::function<const char*(const char*)>& lookup);

// What to hand the HTTP client for one URL: the proxy (empty for a direct
// connection) and the hosts that bypass it.
struct ProxyChoice {
  std::string Proxy;
  std::string NoProxy;
};

// Picks the proxy by the URL's scheme: http URLs use HttpProxy, https URLs
// HttpsProxy, any other scheme none.
ProxyChoice chooseProxy(const ProxyEnv& env, std::string_view url);

}  // namespace lumaro

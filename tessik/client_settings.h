// Where and how the crawler reaches the listing: its URL, the proxy and the
// time bounds of one exchange.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "tessik/parser/prime_page_parser.h"
#include "tessik/prime_page.h"
#include "tessik/result.h"

namespace tessik {

// The public prime listing page.
inline constexpr const char* listingUrl =
    "http://compoasso.free.fr/primelistweb/page/prime/liste_online_en.php";

struct ProxySettings {
  std::string Url;      // the proxy; empty: connect directly
  std::string NoProxy;  // hosts reached directly even with a proxy
};

// Reads HTTP_PROXY (else http_proxy) and NO_PROXY (else no_proxy); the first
// non-empty value of each pair wins.
ProxySettings proxySettingsFromEnvironment();

struct ClientSettings {
  std::string Url = listingUrl;
  ProxySettings Proxy;
  // A host that takes longer than this to accept is treated as unreachable.
  std::chrono::milliseconds ConnectTimeout{30000};
  // A whole exchange, redirects included, may take this long; without a
  // bound a server that accepts and then never answers would hold the crawl
  // for ever. Two minutes is far beyond a healthy page's time.
  std::chrono::milliseconds ExchangeTimeout{120000};
  // Turns a page body into its primes; replaced in tests to see the body.
  std::function<Result<PrimePage>(std::string_view)> Parse = parsePrimesFromHTML;
  // Asked while an exchange is under way, whenever data moves and about
  // once a second while it waits; true abandons the exchange, which then
  // fails as a send or a body read would. Empty: never abandoned.
  std::function<bool()> StopRequested;
};

}  // namespace tessik

// Posts the listing form for one start value and parses the answer: the
// exchange loop over PageExchange, each answer's consequence from
// nextPageStep.
#include "tessik/page_client.h"

#include <curl/curl.h>

#include <mutex>

#include "tessik/form_encoding.h"
#include "tessik/gzip_decoder.h"
#include "tessik/page_exchange.h"
#include "tessik/page_step.h"

namespace tessik {
namespace {

// The number of primes asked for per page.
constexpr const char* primesPerPage = "600";

bool isGzip(std::string_view contentEncoding) {
  if (contentEncoding.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if ((contentEncoding[i] | 0x20) != "gzip"[i]) return false;
  }
  return true;
}

}  // namespace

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
  if (const Status checked = checkUrl(settings_.Url); !checked.ok()) {
    return Error::wrap("failed to create request", checked.error());
  }
  Result<std::unique_ptr<PageExchange>> exchange = PageExchange::create(settings_, share_);
  if (!exchange) return exchange.error();

  const auto deadline = std::chrono::steady_clock::now() + settings_.ExchangeTimeout;
  std::string url = settings_.Url;
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Result<ExchangeResult> result = (*exchange)->run(url, post, form, left);
    if (!result) return result.error();
    PageStep step = nextPageStep(result->Answer, redirects);
    switch (step.What) {
      case PageStep::Kind::followAsGet:
        post = false;
        [[fallthrough]];
      case PageStep::Kind::repeatPost:
        url = std::move(step.NextUrl);
        continue;
      case PageStep::Kind::fail:
        return std::move(*step.Failure);
      case PageStep::Kind::readBody:
        break;
    }
    if (!isGzip(result->ContentEncoding)) return settings_.Parse(result->Body);
    Result<std::string> inflated = gunzip(result->Body);
    if (!inflated) return Error::wrap("failed to read response body", inflated.error());
    return settings_.Parse(*inflated);
  }
}

}  // namespace tessik

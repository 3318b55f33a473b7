// Posts the listing form for one start value and parses the answer.
#pragma once

#include <cstdint>
#include <memory>

#include "tessik/client_settings.h"
#include "tessik/page_source.h"
#include "tessik/prime_page.h"
#include "tessik/result.h"

namespace tessik {

// Fetches listing pages over HTTP. Successive calls share one connection pool,
// so pages normally travel over one kept-alive connection.
class PageClient final : public PageSource {
 public:
  // Errors when the HTTP library cannot be set up.
  static Result<std::unique_ptr<PageClient>> create(ClientSettings settings);
  ~PageClient() override;
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  // Posts numberInput=start&primePageInput=600 and returns the parsed page.
  // Errors, each wrapping its cause as "context: cause": "failed to create
  // request", "failed to send request" (the cause names the method, the URL
  // in quotes and what went wrong), "failed to read response body"; or
  // "unexpected status code: " and the number for any final status but 200,
  // or the parser's own error unchanged.
  Result<PrimePage> fetchPrimesPage(std::int64_t start) override;

 private:
  PageClient(ClientSettings settings, void* share);

  ClientSettings settings_;
  void* share_;  // CURLSH*, kept opaque so that users need not see curl.h
};

}  // namespace tessik

// One HTTP exchange with the listing service through libcurl: a POST of the
// form or a GET, redirects left to the caller. With the pool's set-up in
// page_client.cpp, the only code that talks to libcurl; its error codes end
// here as texts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tessik/client_settings.h"
#include "tessik/page_step.h"
#include "tessik/result.h"

namespace tessik {

// What one exchange brought: the answer as the redirect decision sees it,
// and the body of a 200 (never read for any other status).
struct ExchangeResult {
  PageAnswer Answer;
  std::string ContentEncoding;  // the first Content-Encoding value
  std::string Body;
};

// A transfer handle set up once for the settings and reused for every
// exchange of one page, so that the connection pool and the resolver cache
// of the shared pool serve them all.
class PageExchange {
 public:
  // share: the CURLSH* of the client's pool. Errors when curl refuses a
  // setting, as "failed to create request: cause".
  static Result<std::unique_ptr<PageExchange>> create(const ClientSettings& settings, void* share);
  ~PageExchange();
  PageExchange(const PageExchange&) = delete;
  PageExchange& operator=(const PageExchange&) = delete;

  // Sends the form with a POST (post) or a GET without it, to url, and waits
  // at most timeLeft for the whole answer. Errors only when curl refuses a
  // setting; a failed transfer is reported in the result.
  Result<ExchangeResult> run(const std::string& url, bool post, const std::string& form,
                             std::chrono::milliseconds timeLeft);

 private:
  struct Impl;
  explicit PageExchange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks that url can be parsed before any connection is tried.
Status checkUrl(const std::string& url);

}  // namespace tessik

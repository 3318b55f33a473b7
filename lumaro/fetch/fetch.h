// The seam between a request's handling and the download of its image.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumaro/memory_budget.h"
#include "lumaro/cause.h"
#include "lumaro/result.h"

namespace lumaro {

// Where a fetch stopped, which decides the client's answer.
enum class FetchFailure {
  noAnswer,  // nothing usable arrived: bad URL, refused address, connect or redirect
             // failure, or a malformed final answer
  non200,    // the final answer's status was not exactly 200; its body was not read
  read,      // the 200 body broke off, fell short or did not gunzip
};

struct FetchOutcome {
  std::optional<FetchFailure> Failure;  // empty on success
  std::optional<Error> Detail;          // the client's own reason, never shown to clients
  lumaro::Cause Cause = lumaro::Cause::none;  // with a failure, what happened, for logs and metrics
  long StatusCode = 0;                  // the final answer's status, when one arrived
  std::string ContentType;              // its first Content-Type value, or empty
  std::string Body;                     // the whole body, gzip undone
  SharedLease BodyCharge = nullptr;  // Body's bytes, held against the memory budget; may be empty
};

// Raised by the client's side when nobody waits for a fetch's outcome any
// more and the service needs its descriptors back. A fetch that sees it
// raised may end early; done still runs once. Empty when nobody will raise it.
using AbandonSignal = std::shared_ptr<std::atomic<bool>>;

// Something that GETs a URL: the shared libcurl client (Fetcher), or a fake
// in tests.
class Fetch {
 public:
  using Callback = std::function<void(FetchOutcome)>;
  virtual ~Fetch() = default;
  // Starts a GET of url; done runs exactly once, with the outcome, and must
  // hand heavy work elsewhere.
  virtual void get(std::string url, Callback done, AbandonSignal abandoned) = 0;
};

}  // namespace lumaro

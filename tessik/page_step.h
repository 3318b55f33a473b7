// What one answer of the listing exchange leads to: follow a redirect as a
// GET, repeat the POST elsewhere, fail, or read the page. A function of the
// answer alone, so the exchange's rules are tested without a server.
#pragma once

#include <optional>
#include <string>

#include "tessik/result.h"

namespace tessik {

// The tenth redirect answer in a row ends the exchange: a chain that long is
// a loop, not a page that moved.
inline constexpr int maxRedirects = 10;

bool isFollowedRedirect(long status);

// What arrived of one exchange, as the transfer reports it.
struct PageAnswer {
  std::string Url;                         // where the request went
  bool Transferred = false;                // the transfer ended without an error
  std::string Cause;                       // the transfer's error text, when it failed
  long Status = 0;                         // the last answer's status
  bool HeadersComplete = false;            // its whole header block arrived
  bool HasLocation = false;                // it named a non-empty Location
  std::optional<std::string> RedirectUrl;  // that Location, resolved; empty if it did not parse

  // A redirect to follow: its whole header block arrived with a Location.
  bool isRedirect() const { return HeadersComplete && isFollowedRedirect(Status) && HasLocation; }
  // The final answer's headers are in when a complete header block arrived
  // that is neither informational nor a redirect to be followed.
  bool isFinal() const { return HeadersComplete && Status >= 200 && !isRedirect(); }
};

struct PageStep {
  enum class Kind {
    followAsGet,  // 301, 302, 303: the new location without the form
    repeatPost,   // 307, 308: the same form to the new location
    fail,         // the exchange ends with Failure
    readBody,     // a 200 arrived whole: the body is the page
  };
  Kind What = Kind::fail;
  std::string NextUrl;           // for the two redirect kinds
  std::optional<Error> Failure;  // for fail
};

// redirectsFollowed counts the redirects of this exchange before answer.
// Failures read "failed to send request: Post "URL": cause" when nothing
// usable arrived, "unexpected status code: N" for a final status but 200
// (even when its body broke off), "failed to read response body: cause"
// for a 200 whose body broke off.
PageStep nextPageStep(const PageAnswer& answer, int redirectsFollowed);

}  // namespace tessik

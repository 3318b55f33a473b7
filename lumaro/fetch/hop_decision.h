// What a fetch does once an answer's headers are complete: wait for the
// final answer, follow a redirect, fail, or read the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumaro/fetch/fetch.h"
#include "lumaro/fetch/response_headers.h"
#include "lumaro/result.h"

namespace lumaro {

enum class HopStep {
  interim,  // a 1xx answer: the real one follows on the same hop
  follow,   // a redirect to take: a new hop GETs NextUrl
  fail,     // the fetch ends here, with Failure; no body is read
  body,     // the final 200: its body is the download
};

struct HopDecision {
  HopStep Step = HopStep::interim;
  std::string NextUrl;                         // follow: resolved and in the form curl takes
  FetchFailure Failure = FetchFailure::noAnswer;  // fail
  std::optional<Error> Detail;  // fail: the reason, unless the status alone says it (non200)
  std::string ContentType;      // body: the value the relay carries
  bool Gunzip = false;          // body: undo its "Content-Encoding: gzip"
};

// The decision on an answer of status whose header block is complete, sent
// for currentUrl after redirectsFollowed redirects of this chain were taken.
//
// Only 301, 302, 303, 307 and 308 with a Location are redirects; the
// Location is resolved against currentUrl and held to the rules of the
// first URL (normalizeUrl), so a redirect to another scheme fails. The
// limits::maxRedirectAnswers-th redirect answer of a chain fails instead of
// being followed. Every other status of 200 and above is final: exactly 200
// has its body read, any other fails as non200. A 200 whose Content-Type
// holds a control character other than HTAB is a malformed answer and fails
// as fetch: that value would be written into the client's answer head.
HopDecision decideHop(long status, const HeaderBlock& headers, std::string_view currentUrl,
                      int redirectsFollowed);

}  // namespace lumaro

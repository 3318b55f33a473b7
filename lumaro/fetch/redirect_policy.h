// What a fetch does with each answer it gets: wait on, follow, stop or read.
#pragma once

#include <string>
#include <string_view>

#include "lumaro/fetch/response_headers.h"
#include "lumaro/result.h"

namespace lumaro {

// The tenth redirect answer in a row fails the fetch, so nine are followed.
inline constexpr int maxRedirectAnswers = 10;

enum class HopStep {
  interim,   // a 1xx answer; the real one follows on the same hop
  redirect,  // follow block.Location with a new hop
  non200,    // the final answer, not a 200: its body is not read
  body,      // the final 200: read its body
};

// The step for an answer whose header block is complete. Only 301, 302, 303,
// 307 and 308 with a Location are followed; any other status is final.
HopStep stepAfterHeaders(long status, const HeaderBlock& block);

// The URL of the next hop after the redirectAnswers-th redirect answer in a
// row, which named location while at currentUrl; or why the chain stops
// there: too many redirects, or a target that does not parse.
Result<std::string> redirectTarget(int redirectAnswers, std::string_view location,
                                   std::string_view currentUrl);

}  // namespace lumaro

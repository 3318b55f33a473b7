// What a fetch does once an answer's headers are complete: wait for the
// final answer, follow a redirect, fail, or read the body.
#include "lumaro/fetch/hop_decision.h"

#include "lumaro/fetch/request_url.h"
#include "lumaro/header_value.h"
#include "lumaro/limits.h"

namespace lumaro {
namespace {

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HopDecision failure(FetchFailure failure, std::optional<Error> detail) {
  HopDecision decision;
  decision.Step = HopStep::fail;
  decision.Failure = failure;
  decision.Detail = std::move(detail);
  return decision;
}

HopDecision redirect(std::string_view location, std::string_view currentUrl,
                     int redirectsFollowed) {
  if (redirectsFollowed + 1 >= limits::maxRedirectAnswers) {
    return failure(
        FetchFailure::noAnswer,
        Error("stopped after " + std::to_string(limits::maxRedirectAnswers) + " redirects"));
  }
  Result<std::string> next = normalizeUrl(location, currentUrl);
  if (!next) return failure(FetchFailure::noAnswer, Error::wrap("redirect target", next.error()));
  HopDecision decision;
  decision.Step = HopStep::follow;
  decision.NextUrl = std::move(next.value());
  return decision;
}

}  // namespace

HopDecision decideHop(long status, const HeaderBlock& headers, std::string_view currentUrl,
                      int redirectsFollowed) {
  if (status < 200) return HopDecision{};
  if (isFollowedRedirect(status) && !headers.Location.empty()) {
    return redirect(headers.Location, currentUrl, redirectsFollowed);
  }
  if (status != 200) return failure(FetchFailure::non200, std::nullopt);
  // Only the answer whose body is read is checked: its Content-Type is the
  // one relayed. A redirect's or a non-200's is never used, so it cannot
  // reach a client, and refusing it would fail fetches for nothing.
  if (!isCleanHeaderValue(headers.ContentType)) {
    return failure(FetchFailure::noAnswer, Error("control character in Content-Type"));
  }
  HopDecision decision;
  decision.Step = HopStep::body;
  decision.ContentType = headers.ContentType;
  decision.Gunzip = isGzipEncoding(headers.ContentEncoding);
  return decision;
}

}  // namespace lumaro

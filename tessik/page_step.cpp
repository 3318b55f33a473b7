// What one answer of the listing exchange leads to.
#include "tessik/page_step.h"

namespace tessik {
namespace {

PageStep failWith(Error error) { return {PageStep::Kind::fail, "", std::move(error)}; }

PageStep sendFailure(const std::string& url, const std::string& cause) {
  return failWith(Error::wrap("failed to send request", Error("Post \"" + url + "\": " + cause)));
}

PageStep redirectStep(const PageAnswer& answer, int redirectsFollowed) {
  if (!answer.RedirectUrl) return sendFailure(answer.Url, "failed to parse Location header");
  if (redirectsFollowed + 1 >= maxRedirects) {
    return sendFailure(*answer.RedirectUrl,
                       "stopped after " + std::to_string(maxRedirects) + " redirects");
  }
  // 307 and 308 promise that the same request works at the new place; the
  // others ask for the new place to be fetched, which browsers do with a GET.
  const bool repeat = answer.Status == 307 || answer.Status == 308;
  return {repeat ? PageStep::Kind::repeatPost : PageStep::Kind::followAsGet, *answer.RedirectUrl,
          std::nullopt};
}

}  // namespace

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

PageStep nextPageStep(const PageAnswer& answer, int redirectsFollowed) {
  // A redirect's own body is of no interest, so a transfer that broke inside
  // it still leads on to the new location.
  if (answer.isRedirect()) return redirectStep(answer, redirectsFollowed);
  if (!answer.Transferred && !answer.isFinal()) return sendFailure(answer.Url, answer.Cause);
  if (answer.Status != 200) {
    return failWith(Error("unexpected status code: " + std::to_string(answer.Status)));
  }
  if (!answer.Transferred) {
    return failWith(Error::wrap("failed to read response body", Error(answer.Cause)));
  }
  return {PageStep::Kind::readBody, "", std::nullopt};
}

}  // namespace tessik

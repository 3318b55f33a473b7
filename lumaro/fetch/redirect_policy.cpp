// What a fetch does with each answer it gets: wait on, follow, stop or read.
#include "lumaro/fetch/redirect_policy.h"

#include "lumaro/fetch/url_normalizer.h"

namespace lumaro {

HopStep stepAfterHeaders(long status, const HeaderBlock& block) {
  if (status < 200) return HopStep::interim;
  const bool followed =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (followed && !block.Location.empty()) return HopStep::redirect;
  return status == 200 ? HopStep::body : HopStep::non200;
}

Result<std::string> redirectTarget(int redirectAnswers, std::string_view location,
                                   std::string_view currentUrl) {
  if (redirectAnswers >= maxRedirectAnswers) {
    return Error("stopped after " + std::to_string(maxRedirectAnswers) + " redirects");
  }
  return normalizeUrl(location, currentUrl);
}

}  // namespace lumaro

#include "lumaro/fetch/fetch_cause.h"

#include <gtest/gtest.h>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

TEST(FetchCause, CurlCodesTellWhatHappened) {
  struct Case {
    CURLcode Code;
    bool Guarded;
    bool InBody;
    Cause Expected;
  };
  const std::vector<Case> cases = {
      {CURLE_COULDNT_RESOLVE_HOST, false, false, Cause::resolve},
      {CURLE_COULDNT_CONNECT, false, false, Cause::connectRefused},
      // The guard's refusal reaches curl as a socket that failed to open.
      {CURLE_COULDNT_CONNECT, true, false, Cause::guarded},
      {CURLE_OPERATION_TIMEDOUT, false, false, Cause::connectTimeout},
      {CURLE_OPERATION_TIMEDOUT, false, true, Cause::upstreamSilent},
      {CURLE_PEER_FAILED_VERIFICATION, false, false, Cause::tls},
      {CURLE_SSL_CONNECT_ERROR, false, false, Cause::tls},
      {CURLE_PARTIAL_FILE, false, true, Cause::closedEarly},
      {CURLE_RECV_ERROR, false, true, Cause::closedEarly},
      {CURLE_GOT_NOTHING, false, false, Cause::badAnswer},
      {CURLE_WEIRD_SERVER_REPLY, false, false, Cause::badAnswer},
      {CURLE_UNSUPPORTED_PROTOCOL, false, false, Cause::invalidUrl},
      {CURLE_WRITE_ERROR, false, true, Cause::neverFits},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(causeOfCurlCode(c.Code, c.Guarded, c.InBody), c.Expected)
        << curl_easy_strerror(c.Code) << " guarded " << c.Guarded << " in body " << c.InBody;
  }
}

TEST(FetchCause, HopsThatFailTellTheLimitFromABadLocationAndAStatus) {
  HopDecision hop;
  hop.Step = HopStep::fail;
  hop.Failure = FetchFailure::non200;
  EXPECT_EQ(causeOfHop(hop, 404, 0), Cause::upstreamStatus);
  EXPECT_EQ(causeOfHop(hop, 304, 0), Cause::upstreamStatus);
  hop.Failure = FetchFailure::fetch;
  EXPECT_EQ(causeOfHop(hop, 302, limits::maxRedirectAnswers - 1), Cause::redirectLimit);
  EXPECT_EQ(causeOfHop(hop, 302, 0), Cause::badRedirect);
  EXPECT_EQ(causeOfHop(hop, 200, 0), Cause::badAnswer);
}

TEST(FetchCause, BodyErrorsTellGzipFromRoom) {
  EXPECT_EQ(causeOfBodyError(Error("gzip: incorrect header check")), Cause::badGzip);
  EXPECT_EQ(causeOfBodyError(Error("the budget refused 10 bytes more")), Cause::neverFits);
}

}  // namespace
}  // namespace lumaro

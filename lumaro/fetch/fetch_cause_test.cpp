/*
 * Pins down which Cause a failed hop reports, with one test for each source of the verdict: a curl
 * code, a hop decision and a body error. Codes, decisions and errors are built by hand, so no
 * transfer runs and the tests share no state.
 */
#include "lumaro/fetch/fetch_cause.h"

#include <gtest/gtest.h>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

TEST(FetchCause, CurlCodesTellWhatHappened) {
  constexpr HopStage connecting = HopStage::connecting;
  constexpr HopStage awaiting = HopStage::awaiting;
  constexpr HopStage body = HopStage::body;
  struct Case {
    CURLcode Code;
    bool Guarded;
    HopStage Stage;
    Cause Expected;
  };
  // Rows that repeat a code differ only in guard or stage, which shows what decides: a time-out is
  // connectTimeout while connecting but upstreamSilent once awaiting.
  const std::vector<Case> cases = {
      {CURLE_COULDNT_RESOLVE_HOST, false, connecting, Cause::resolve},
      {CURLE_COULDNT_CONNECT, false, connecting, Cause::connectRefused},
      // The guard's refusal reaches curl as a socket that failed to open.
      {CURLE_COULDNT_CONNECT, true, connecting, Cause::guarded},
      {CURLE_OPERATION_TIMEDOUT, false, connecting, Cause::connectTimeout},
      {CURLE_OPERATION_TIMEDOUT, false, awaiting, Cause::upstreamSilent},
      {CURLE_OPERATION_TIMEDOUT, false, body, Cause::upstreamSilent},
      {CURLE_PEER_FAILED_VERIFICATION, false, awaiting, Cause::tls},
      {CURLE_SSL_CONNECT_ERROR, false, awaiting, Cause::tls},
      {CURLE_PARTIAL_FILE, false, body, Cause::closedEarly},
      {CURLE_RECV_ERROR, false, body, Cause::closedEarly},
      {CURLE_GOT_NOTHING, false, awaiting, Cause::badAnswer},
      {CURLE_WEIRD_SERVER_REPLY, false, awaiting, Cause::badAnswer},
      {CURLE_UNSUPPORTED_PROTOCOL, false, connecting, Cause::invalidUrl},
      {CURLE_WRITE_ERROR, false, body, Cause::neverFits},
      {CURLE_OUT_OF_MEMORY, false, awaiting, Cause::upstreamHead},
      {CURLE_OUT_OF_MEMORY, false, body, Cause::transfer},
  };
  // EXPECT lets the remaining rows run after a mismatch, so the streamed code, guard and stage are
  // what identify the failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(causeOfCurlCode(c.Code, c.Guarded, c.Stage), c.Expected)
        << curl_easy_strerror(c.Code) << " guarded " << c.Guarded << " stage "
        << static_cast<int>(c.Stage);
  }
}

TEST(FetchCause, HopsThatFailTellTheLimitFromABadLocationAndAStatus) {
  HopDecision hop;
  hop.Step = HopStep::fail;
  hop.Failure = FetchFailure::non200;
  EXPECT_EQ(causeOfHop(hop, 404, 0), Cause::upstreamStatus);
  // 304 lies in the redirect range too, but non200 is tested before the status, so it isn't taken
  // for a bad redirect.
  EXPECT_EQ(causeOfHop(hop, 304, 0), Cause::upstreamStatus);
  hop.Failure = FetchFailure::noAnswer;
  // The redirect in hand counts as well: (max - 1) + 1 reaches the limit, while 0 + 1 in the next
  // check stays below it.
  EXPECT_EQ(causeOfHop(hop, 302, limits::maxRedirectAnswers - 1), Cause::redirectLimit);
  EXPECT_EQ(causeOfHop(hop, 302, 0), Cause::badRedirect);
  EXPECT_EQ(causeOfHop(hop, 200, 0), Cause::badAnswer);
}

TEST(FetchCause, BodyErrorsTellGzipFromRoom) {
  // Only the leading "gzip" of the message decides; the rest is free text.
  EXPECT_EQ(causeOfBodyError(Error("gzip: incorrect header check")), Cause::badGzip);
  EXPECT_EQ(causeOfBodyError(Error("the budget refused 10 bytes more")), Cause::neverFits);
}

}  // namespace
}  // namespace lumaro

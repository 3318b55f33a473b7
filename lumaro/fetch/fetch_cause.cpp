#include "lumaro/fetch/fetch_cause.h"

#include "lumaro/limits.h"

namespace lumaro {

HopStage stageBeforeAnswer(CURL* easy) {
  curl_off_t connected = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
  return connected > 0 ? HopStage::awaiting : HopStage::connecting;
}

Cause causeOfCurlCode(CURLcode code, bool guardRefused, HopStage stage) {
  const bool inBody = stage == HopStage::body;
  // The guard's refusal reaches curl as a socket that could not be opened,
  // whatever code curl makes of it.
  if (guardRefused) return Cause::guarded;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Cause::invalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Cause::resolve;
    case CURLE_COULDNT_CONNECT:
      return Cause::connectRefused;
    case CURLE_OPERATION_TIMEDOUT:
      // Before a connection exists only the connect bound runs; after it, a
      // time-out is the upstream's silence.
      return stage == HopStage::connecting ? Cause::connectTimeout : Cause::upstreamSilent;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      return Cause::tls;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return inBody ? Cause::closedEarly : Cause::badAnswer;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return Cause::badAnswer;
    case CURLE_WRITE_ERROR:
      // The body's own checks stopped the write; see DownloadBody.
      return Cause::neverFits;
    case CURLE_OUT_OF_MEMORY:
      // libcurl reports a header line beyond its 100 KiB so ("Avoided giant
      // realloc for header"); a connection that awaits its answer rarely
      // meets any other shortage.
      return stage == HopStage::awaiting ? Cause::upstreamHead : Cause::transfer;
    default:
      return inBody ? Cause::closedEarly : Cause::transfer;
  }
}

Cause causeOfHop(const HopDecision& hop, long status, int redirectsFollowed) {
  if (hop.Failure == FetchFailure::non200) return Cause::upstreamStatus;
  if (status >= 300 && status < 400) {
    // decideHop fails a redirect for the limit, else for its Location.
    return redirectsFollowed + 1 >= limits::maxRedirectAnswers ? Cause::redirectLimit
                                                               : Cause::badRedirect;
  }
  return Cause::badAnswer;
}

Cause causeOfBodyError(const Error& error) {
  // GzipDecoder's errors all start so; every other refusal is about room.
  return error.message().starts_with("gzip") ? Cause::badGzip : Cause::neverFits;
}

}  // namespace lumaro

// What a connection does with each request, apart from any stream.
#include "lumaro/http/request_policy.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace lumaro {
namespace {

namespace http = boost::beast::http;

}  // namespace

std::optional<Answer> answerForHeaderError(const boost::beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  // The head as a whole, one field of it (see RequestParser) or an obsolete
  // line folding beyond the parser's room: all are a head too large.
  if (ec == http::error::header_limit) return errorAnswer(431, headerTooLargeText);
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return badRequestAnswer();
  }
  return std::nullopt;
}

std::optional<Answer> answerForTrailerError(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return errorAnswer(431, headerTooLargeText);
  }
  return std::nullopt;
}

bool lacksRequiredHost(unsigned version, bool hasHost) { return version >= 11 && !hasHost; }

Framing judgeFraming(unsigned version, bool hasTransferEncoding, bool chunked) {
  if (!hasTransferEncoding) return Framing::sound;
  if (!chunked) return Framing::refuse;
  return version >= 11 ? Framing::sound : Framing::closeAfter;
}

bool awaitsContinue(unsigned version, bool bodyComplete, std::string_view expect) {
  return version >= 11 && !bodyComplete && boost::beast::iequals(expect, "100-continue");
}

BodyRest restOfBody(const BodyState& body) {
  if (body.Complete || body.Broken) return BodyRest::none;
  // The client waits for a go-ahead that will not come; its body never
  // arrives, so the connection cannot be reused.
  if (body.AwaitsContinue) return BodyRest::close;
  // Too much declared body left to be worth reading; close instead.
  if (body.DeclaredLength > body.Seen && body.DeclaredLength - body.Seen > maxDrainBytes) {
    return BodyRest::close;
  }
  return BodyRest::drain;
}

DrainStep afterDrainSlice(bool failed, bool complete, std::size_t drained) {
  if (failed) return DrainStep::answerAndClose;
  if (complete) return DrainStep::answer;
  if (drained > maxDrainBytes) return DrainStep::answerAndClose;
  return DrainStep::again;
}

}  // namespace lumaro

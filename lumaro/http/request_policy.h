// What a connection does with each request, apart from any stream: which
// header errors are answered, when to send "100 Continue", when Host is
// missing, and whether the rest of a body is drained or the connection closed.
#pragma once

#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lumaro/answer.h"
#include "lumaro/limits.h"

namespace lumaro {

using limits::bodySlice;
using limits::lingerTime;
using limits::maxDrainBytes;
using limits::maxHeaderBytes;

// The answer to a request header that could not be read, which then ends
// the connection: the error answer 431 headerTooLargeText when it is too
// large, 400 when it is malformed; empty
// when the connection just closes (the client left, or the error is the
// stream's, not the request's).
std::optional<Answer> answerForHeaderError(const boost::beast::error_code& ec);

// The answer to a chunked body whose trailer could not be read. Trailer
// fields, after the last chunk, are a head in all but name: one of
// limits::maxRequestFieldBytes or more, or trailers beyond what the read
// buffer holds, are the error answer 431 headerTooLargeText, which then ends
// the connection; empty for any other error (a body that broke off).
std::optional<Answer> answerForTrailerError(const boost::beast::error_code& ec);

// True for a request that HTTP/1.1 requires to name its Host but does not;
// HTTP/1.0 requests need none.
bool lacksRequiredHost(unsigned version, bool hasHost);

// What the framing of a request's body allows, as RFC 9112 (section 6.1)
// asks of a server.
enum class Framing {
  sound,       // serve it; the connection may carry the next request
  refuse,      // 400 and close: where the body ends cannot be known
  closeAfter,  // serve it, then close: the framing cannot be trusted further
};

// Judges a request that has its head read: whether it carries a
// Transfer-Encoding field and whether the parser took its last coding as
// chunked. Any other last coding ("gzip", "identity", "chunked, gzip") leaves
// the body's end unknown; taking the body as empty would serve whatever
// follows as a request of its own, one that a proxy in front never saw. An
// HTTP/1.0 request knows no transfer codings at all.
Framing judgeFraming(unsigned version, bool hasTransferEncoding, bool chunked);

// True when the client waits for "100 Continue" before it sends the body.
bool awaitsContinue(unsigned version, bool bodyComplete, std::string_view expect);

// Where a request's body stands once its answer is ready.
struct BodyState {
  bool Complete = false;             // the parser has read the whole body
  bool Broken = false;               // it broke off or was badly framed
  bool AwaitsContinue = false;       // the client still waits for "100 Continue"
  std::uint64_t DeclaredLength = 0;  // Content-Length; 0 when chunked or absent
  std::uint64_t Seen = 0;            // body bytes read so far
};

enum class BodyRest {
  none,   // nothing left to read: answer, the connection stays as it is
  close,  // answer and close: the rest cannot or should not be read
  drain,  // read and drop the rest, then answer
};

BodyRest restOfBody(const BodyState& body);

enum class DrainStep { again, answer, answerAndClose };

// After one more slice of drained body: drained bytes in all, whether the
// read failed and whether the body is now complete.
DrainStep afterDrainSlice(bool failed, bool complete, std::size_t drained);

}  // namespace lumaro

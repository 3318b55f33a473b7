// What a connection does with a request once its head is read, apart from
// any stream or parser: answer and close, answer, or read the body.
#pragma once

#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <string_view>

#include "lumaro/answer.h"

namespace lumaro {

// What the head says that the decision needs (see RequestParser::facts).
struct HeadFacts {
  unsigned Version = 11;
  boost::beast::http::verb Method = boost::beast::http::verb::get;
  bool KeepAlive = true;       // what the version and its Connection field ask for
  bool HasHost = false;
  bool HasTransferEncoding = false;
  bool Chunked = false;        // the parser took the last coding as chunked
  bool BodyComplete = false;   // the parser has the whole body already (or there is none)
  std::string_view ContentLength;  // already checked by the parser to hold one number, or empty
  std::string_view Expect;
  std::string_view Target;
};

enum class HeadStep {
  answerAndClose,  // Reply, then close: the body is not read
  answer,          // Reply; the rest of the body is drained or the connection closed (restOfBody)
  readBody,        // the route's handler wants the body
  continueFirst,   // "100 Continue" first, then the body
};

struct HeadVerdict {
  HeadStep Step = HeadStep::answerAndClose;
  Answer Reply;                      // for answerAndClose and answer
  bool KeepAlive = false;            // the connection may carry a next request
  std::uint64_t DeclaredLength = 0;  // Content-Length; 0 when chunked or absent
  bool AwaitsContinue = false;       // the client waits for "100 Continue" before its body
};

// Decides a request by its head, in the order a server must: Host, the
// framing of the body (judgeFraming), then the route (routeTarget). A head
// that cannot be served safely is answered with badRequestAnswer and closes.
HeadVerdict judgeHead(const HeadFacts& head);

}  // namespace lumaro

// What a connection does with a request once its head is read.
#include "lumaro/http/head_verdict.h"

#include <charconv>

#include "lumaro/http/request_policy.h"
#include "lumaro/http/routing.h"

namespace lumaro {
namespace {

namespace http = boost::beast::http;

// Starts from a fresh verdict, so whatever judgeHead had already worked out is dropped: KeepAlive
// and AwaitsContinue are false and DeclaredLength is 0.
HeadVerdict refused() {
  HeadVerdict verdict;
  verdict.Step = HeadStep::answerAndClose;
  verdict.Reply = badRequestAnswer();
  return verdict;
}

}  // namespace

HeadVerdict judgeHead(const HeadFacts& head) {
  if (lacksRequiredHost(head.Version, head.HasHost)) return refused();
  const Framing framing = judgeFraming(head.Version, head.HasTransferEncoding, head.Chunked);
  if (framing == Framing::refuse) return refused();
  HeadVerdict verdict;
  // Framing can only take keep-alive away: a chunked HTTP/1.0 request is still served, but its
  // connection carries no next one.
  verdict.KeepAlive = head.KeepAlive && framing != Framing::closeAfter;
  // An empty ContentLength gives from_chars no digits, which leaves DeclaredLength at its initial
  // 0.
  if (!head.Chunked) {
    std::from_chars(head.ContentLength.data(), head.ContentLength.data() + head.ContentLength.size(),
                    verdict.DeclaredLength);
  }
  // Set before the route is known, so that an answer sent without reading the body also tells
  // whether the client still holds that body back.
  verdict.AwaitsContinue = awaitsContinue(head.Version, head.BodyComplete, head.Expect);
  const RouteDecision route = routeTarget(head.Target, head.Method == http::verb::connect);
  switch (route.Kind) {
    case RouteKind::process:
      verdict.Step = verdict.AwaitsContinue ? HeadStep::continueFirst : HeadStep::readBody;
      return verdict;
    case RouteKind::redirect:
      verdict.Step = HeadStep::answer;
      verdict.Reply = redirectAnswer(
          route.Location, head.Method == http::verb::get || head.Method == http::verb::head);
      return verdict;
    case RouteKind::notFound:
      verdict.Step = HeadStep::answer;
      verdict.Reply = errorAnswer(404, notFoundText);
      return verdict;
    // Leaves the switch for the shared refusal below, which discards the verdict filled in so far.
    case RouteKind::badRequest:
      break;
  }
  return refused();
}

}  // namespace lumaro

// What one GET has heard of its upstream's answers so far, and the decisions
// made on it.
#include "lumaro/fetch/transfer_record.h"

#include "lumaro/fetch/fetch_cause.h"
#include "lumaro/limits.h"

namespace lumaro {

TransferRecord::TransferRecord(std::chrono::milliseconds upstreamBound)
    : clock(upstreamBound, UpstreamClock::Clock::now()) {}

void TransferRecord::beginHop(std::string hopUrl) {
  url = std::move(hopUrl);
  step = HopStep::interim;
  headers.reset();
  headerBytes.reset();
  clock.heard(UpstreamClock::Clock::now());
}

void TransferRecord::refuseHead() {
  stopReason = Error("the answer's head is larger than " +
                     std::to_string(limits::maxResponseHeadBytes) + " bytes");
  stopCause = Cause::upstreamHead;
}

void TransferRecord::refuseTrailers() {
  stopReason = Error("the answer's trailers are larger than " +
                     std::to_string(limits::maxTrailerBytes) + " bytes");
  stopCause = Cause::upstreamHead;
}

HeadLine TransferRecord::headLine(std::string_view line) {
  if (step == HopStep::body) return trailerLine(line.size()) ? HeadLine::more : HeadLine::stop;
  if (!headerBytes.takeHeadLine(line.size())) {
    refuseHead();
    return HeadLine::stop;
  }
  return headers.readLine(line) ? HeadLine::ended : HeadLine::more;
}

HeadLine TransferRecord::headField(std::string_view name, std::string_view value) {
  if (!headerBytes.takeHeadLine(fieldLineBytes(name, value))) {
    refuseHead();
    return HeadLine::stop;
  }
  headers.readField(name, value);
  return HeadLine::more;
}

bool TransferRecord::trailerLine(std::size_t length) {
  if (headerBytes.takeTrailerLine(length)) return true;
  refuseTrailers();
  return false;
}

bool TransferRecord::headComplete(long answerStatus, std::optional<std::uint64_t> contentLength) {
  HopDecision hop = decideHop(answerStatus, headers.block(), url, redirectsFollowed);
  step = hop.Step;
  switch (hop.Step) {
    case HopStep::interim:
      return true;
    case HopStep::follow:
      // The redirect's body is not wanted; the next hop starts when this
      // one has ended.
      nextUrl = std::move(hop.NextUrl);
      return false;
    case HopStep::fail:
      failure.Failure = hop.Failure;
      failure.Detail = std::move(hop.Detail);
      failure.StatusCode = answerStatus;
      failure.Cause = causeOfHop(hop, answerStatus, redirectsFollowed);
      return false;
    case HopStep::body:
      break;
  }
  clock.headComplete();
  status = answerStatus;
  contentType = std::move(hop.ContentType);
  // The body's bytes are charged to the budget as they arrive; a body that
  // could never fit stops here.
  body.emplace(budget, onRoom);
  return body->begin(hop.Gunzip, contentLength) != DownloadBody::Next::fail;
}

DownloadBody::Next TransferRecord::bodyBytes(std::string_view piece) {
  if (step != HopStep::body || !body) return DownloadBody::Next::fail;
  if (abandonedNow()) {
    // Stopped here, the hop must not end as a body read whole.
    stopReason = Error("abandoned: nobody waits for it");
    stopCause = Cause::abandoned;
    return DownloadBody::Next::fail;
  }
  // take() throws nothing, so nothing crosses a client's C frames.
  const DownloadBody::Next next = body->take(piece);
  // The same bytes come again after a resume; until then the wait is the
  // service's, not the upstream's.
  if (next == DownloadBody::Next::pause) clock.hold();
  return next;
}

}  // namespace lumaro

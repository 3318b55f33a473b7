// What a hop's end leads to: the next hop, or the fetch's outcome.
#include "lumaro/fetch/hop_completion.h"

#include "lumaro/fetch/fetch_cause.h"

namespace lumaro {
namespace {

HopEnding ended(FetchOutcome outcome) { return HopEnding{std::nullopt, std::move(outcome)}; }

// The body of the final answer: complete, or why not.
HopEnding endBody(TransferRecord& record, std::optional<TransportFault> fault) {
  std::optional<Error> readError;
  Cause cause = Cause::transfer;
  // The first failure found wins: the body's own error, then the transport's fault. finish() is
  // asked only when neither exists, so a broken transfer keeps the transport's reason.
  if (record.body && record.body->error()) {
    readError = record.body->error();
    cause = causeOfBodyError(*readError);
  } else if (fault) {
    readError = std::move(fault->Detail);
    cause = fault->Cause;
  } else if (!record.body) {
    readError = Error("the body was never begun");
  } else if (Status finished = record.body->finish(); !finished.ok()) {
    readError = finished.error();
    cause = causeOfBodyError(*readError);
  }
  // Moving the error's content out leaves readError engaged, so the test below still tells failure
  // from success.
  FetchOutcome outcome =
      readError ? failedOutcome(FetchFailure::read, std::move(*readError), cause) : FetchOutcome{};
  // Set on both paths, so a read failure still carries the answer's status.
  outcome.StatusCode = record.status;
  if (readError) return ended(std::move(outcome));
  outcome.ContentType = std::move(record.contentType);
  outcome.Body = record.body->takeBytes();
  outcome.BodyCharge = record.body->takeCharge();
  return ended(std::move(outcome));
}

}  // namespace

FetchFailure failurePhase(HopStep step) {
  return step == HopStep::body ? FetchFailure::read : FetchFailure::noAnswer;
}

FetchOutcome failedOutcome(FetchFailure failure, Error detail, Cause cause) {
  FetchOutcome outcome;
  outcome.Failure = failure;
  outcome.Detail = std::move(detail);
  outcome.Cause = cause;
  return outcome;
}

HopEnding endHop(TransferRecord& record, std::optional<TransportFault> fault) {
  // Replaces even a fault the client reported.
  if (record.stopReason) fault = TransportFault{*record.stopReason, record.stopCause};
  switch (record.step) {
    // No final answer was decided, so even an end without fault is a failure here.
    case HopStep::interim:
      if (!fault)
        fault = TransportFault{Error("the hop ended before its answer"), Cause::badAnswer};
      return ended(
          failedOutcome(failurePhase(record.step), std::move(fault->Detail), fault->Cause));
    case HopStep::follow:
      // decideHop reads this count for the next answer: with a limit of 10, a count of 9 makes 9 +
      // 1 >= 10 and the tenth redirect fails.
      ++record.redirectsFollowed;
      return HopEnding{std::move(record.nextUrl), {}};
    // Decided from the headers, so fault is not consulted.
    case HopStep::fail:
      return ended(std::move(record.failure));
    case HopStep::body:
      break;
  }
  return endBody(record, std::move(fault));
}

}  // namespace lumaro

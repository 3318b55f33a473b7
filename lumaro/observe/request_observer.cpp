#include "lumaro/observe/request_observer.h"

#include "lumaro/observe/log_line.h"

namespace lumaro {

namespace {

// The cause of an error answer that no fetch or conversion explains: the
// connection's own answers (a bad request, a 404, a head too large).
Cause causeOfOutcome(Outcome outcome) {
  switch (outcome) {
    case Outcome::invalidRequest:
      return Cause::invalidRequest;
    case Outcome::notFound:
      return Cause::notFound;
    case Outcome::badRequest:
      return Cause::badRequest;
    case Outcome::bodyTooLarge:
      return Cause::bodyTooLarge;
    case Outcome::headTooLarge:
      return Cause::headTooLarge;
    case Outcome::unavailable:
      return Cause::memoryShort;
    case Outcome::internalError:
    case Outcome::other:
      return Cause::internal;
    default:
      return Cause::none;
  }
}

}  // namespace

std::string addressForLog(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

void RequestObserver::connectionEnded(Cause cause, std::string_view client) {
  bump(metrics_.Failures[static_cast<std::size_t>(cause)]);
  if (level_ == LogLevel::off) return;
  std::string text;
  appendJsonString(text, client);
  log_->post(formatEventLine(std::chrono::system_clock::now(), "connection_closed",
                             {{"cause", std::string(causeName(cause)), true}, {"client", text}}),
             lane_);
}

void RequestObserver::answered(const Answer& answer, std::uint64_t sentBytes,
                               std::chrono::nanoseconds requestTime, std::string_view client) {
  const Outcome outcome = outcomeOf(answer.StatusCode, answer.Body, answer.Trace.Kind);
  const RequestTrace* trace = &answer.Trace;
  RequestTrace explained;
  if (trace->Cause == Cause::none && answer.StatusCode >= 400) {
    explained = answer.Trace;
    explained.Cause = causeOfOutcome(outcome);
    trace = &explained;
  }
  const std::uint64_t relayed = trace->Kind == AnswerKind::relay ? answer.Body.size() : 0;
  metrics_.answered(outcome, *trace, sentBytes, relayed, requestTime);
  if (!logs(answer.StatusCode)) return;
  RequestLine line;
  line.Time = std::chrono::system_clock::now();
  line.Status = answer.StatusCode;
  line.Answer = outcomeName(outcome);
  line.Trace = trace;
  line.Client = client;
  line.Bytes = sentBytes;
  line.RequestTime = requestTime;
  log_->post(formatRequestLine(line), lane_);
}

}  // namespace lumaro

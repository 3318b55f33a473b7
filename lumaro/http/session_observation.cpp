// What one client connection tells the service's metrics and log.
#include "lumaro/http/session_observation.h"

#include <atomic>

#include "lumaro/observe/request_observer.h"
#include "lumaro/observe/url_host.h"

namespace lumaro {

bool SessionObservation::logging() const { return observer_ && observer_->logging(); }

void SessionObservation::handlingStarted(std::string_view url) {
  // Only a log line shows the host; without one nothing is spent on it.
  if (logging()) upstreamHost_ = hostOfUrl(url);
  countInFlight(1);
}

void SessionObservation::handlingEnded() { countInFlight(-1); }

void SessionObservation::countInFlight(int by) {
  if (!observer_) return;
  observer_->metrics().InFlight.fetch_add(by, std::memory_order_relaxed);
}

void SessionObservation::ended(Cause cause) {
  if (!observer_) return;
  observer_->connectionEnded(cause, observer_->logging() ? client_ : "");
}

void SessionObservation::answered(Answer& answer, std::size_t sent, bool timedOut) {
  if (!observer_) return;
  if (!upstreamHost_.empty()) answer.Trace.Host = std::move(upstreamHost_);
  upstreamHost_.clear();
  if (timedOut || deadlinePassed_) {
    answer.Trace.Cause = Cause::clientDeadline;
    deadlinePassed_ = false;
  }
  const std::string none;
  observer_->answered(answer, sent, Clock::now() - requestStarted_,
                      observer_->logs(answer.StatusCode) ? client_ : none);
}

}  // namespace lumaro

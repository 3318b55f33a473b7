// Which of an I/O thread's requests in handling have their client watched.
#include "lumaro/http/departure_watch.h"

namespace lumaro {

void DepartureWatch::run(boost::asio::io_context& ioc) {
  timer_.emplace(ioc);
  arm();
}

void DepartureWatch::stop() {
  timer_.reset();
  armed_ = false;
}

void DepartureWatch::watchLater(Handled& handled, Clock::time_point began) {
  if (handled.waiting_) leave(handled);
  handled.since_ = began;
  handled.waiting_ = true;
  handled.prev_ = last_;
  handled.next_ = nullptr;
  (last_ ? last_->next_ : first_) = &handled;
  last_ = &handled;
  arm();
}

void DepartureWatch::leave(Handled& handled) {
  if (!handled.waiting_) return;
  (handled.prev_ ? handled.prev_->next_ : first_) = handled.next_;
  (handled.next_ ? handled.next_->prev_ : last_) = handled.prev_;
  handled.prev_ = handled.next_ = nullptr;
  handled.waiting_ = false;
}

void DepartureWatch::tellDue(Clock::time_point now) {
  // Requests join in the order they began, so the due ones lead the list.
  while (first_ && first_->since_ + delay_ <= now) {
    Handled& due = *first_;
    leave(due);
    due.watchClient();
  }
}

// One wait at a time, for the first request's moment; after it, the next
// one's. With nothing waiting, the timer rests.
void DepartureWatch::arm() {
  if (armed_ || !timer_ || !first_) return;
  armed_ = true;
  timer_->expires_at(first_->since_ + delay_);
  timer_->async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // stopped: this may be gone
    armed_ = false;
    tellDue(Clock::now());
    arm();
  });
}

}  // namespace lumaro

// A shard's periodic look for abandoned transfers, ticking only while some
// transfer could be abandoned.
#include "lumaro/fetch/abandon_check.h"

namespace lumaro {

AbandonCheck::AbandonCheck(boost::asio::io_context& ioc, std::chrono::milliseconds interval,
                           std::function<void()> check)
    : timer_(ioc), interval_(interval), check_(std::move(check)) {}

void AbandonCheck::watch() {
  ++watched_;
  arm();
}

// The timer is left to run out rather than cancelled: at a relay's rate a
// cancel and a re-arm per request were a timerfd_settime call each, and a
// tick that finds nothing watched costs one wake a second at most.
void AbandonCheck::unwatch() {
  if (watched_ > 0) --watched_;
}

void AbandonCheck::arm() {
  if (armed_ || watched_ == 0) return;
  armed_ = true;
  timer_.expires_after(interval_);
  timer_.async_wait([alive = std::weak_ptr<AbandonCheck*>(self_)](boost::system::error_code ec) {
    std::shared_ptr<AbandonCheck*> self = alive.lock();
    if (ec || !self) return;
    (*self)->armed_ = false;
    // Nothing watched since the last tick: the timer stops here.
    if ((*self)->watched_ == 0) return;
    // check may unwatch everything; only what is still watched re-arms.
    (*self)->check_();
    (*self)->arm();
  });
}

}  // namespace lumaro

// A shard's periodic look for abandoned transfers, armed only while some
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

void AbandonCheck::unwatch() {
  if (watched_ > 0) --watched_;
  if (watched_ == 0 && armed_) {
    armed_ = false;
    timer_.cancel();
  }
}

void AbandonCheck::arm() {
  if (armed_ || watched_ == 0) return;
  armed_ = true;
  timer_.expires_after(interval_);
  timer_.async_wait([alive = std::weak_ptr<AbandonCheck*>(self_)](boost::system::error_code ec) {
    std::shared_ptr<AbandonCheck*> self = alive.lock();
    if (ec || !self) return;
    (*self)->armed_ = false;
    // check may unwatch everything; only what is still watched re-arms.
    (*self)->check_();
    (*self)->arm();
  });
}

}  // namespace lumaro

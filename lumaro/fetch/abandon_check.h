// A shard's periodic look for abandoned transfers, ticking only while some
// transfer could be abandoned.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace lumaro {

// curl calls nothing of ours while a transfer idles, so a transfer whose
// client has gone could sit there for ever; this calls check every interval
// while at least one watched transfer is in flight. The timer keeps ticking
// while transfers come and go, and stops at the first tick that finds
// nothing watched, so an io_context that runs out of transfers still runs
// out of work, one interval later. Used on the io_context's thread only.
class AbandonCheck {
 public:
  AbandonCheck(boost::asio::io_context& ioc, std::chrono::milliseconds interval,
               std::function<void()> check);
  AbandonCheck(const AbandonCheck&) = delete;
  AbandonCheck& operator=(const AbandonCheck&) = delete;

  // One more transfer to watch; starts the timer unless it ticks already.
  void watch();
  // One watched transfer fewer; after the last one the timer's next tick is
  // its last.
  void unwatch();

 private:
  void arm();

  boost::asio::steady_timer timer_;
  std::chrono::milliseconds interval_;
  std::function<void()> check_;
  std::size_t watched_ = 0;
  bool armed_ = false;
  // Lets a wait that ends after this object has gone find out.
  std::shared_ptr<AbandonCheck*> self_ = std::make_shared<AbandonCheck*>(this);
};

}  // namespace lumaro

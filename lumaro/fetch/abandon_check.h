// A shard's periodic look for abandoned transfers, armed only while some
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
// while at least one watched transfer is in flight, and arms no timer at
// all otherwise (an io_context that runs out of work still returns). Used on
// the io_context's thread only.
class AbandonCheck {
 public:
  AbandonCheck(boost::asio::io_context& ioc, std::chrono::milliseconds interval,
               std::function<void()> check);
  AbandonCheck(const AbandonCheck&) = delete;
  AbandonCheck& operator=(const AbandonCheck&) = delete;

  // One more transfer to watch; the first one starts the timer.
  void watch();
  // One watched transfer fewer; the last one stops the timer.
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

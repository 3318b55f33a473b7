// The threads that conversions run on: small ones apart from large ones.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace lumaro {

// Where conversions run. The memory budget may let many large conversions
// start at once, more than there are threads; a small one posted behind them
// would wait for them all, so small work (MemoryBudget::isSmallWork) has
// threads of its own.
struct ConversionExecutors {
  boost::asio::any_io_executor Large;
  boost::asio::any_io_executor Small;
};

// The service's conversion threads, as many for small work as for large:
// small conversions take milliseconds, so their threads mostly sleep.
class ConversionThreads {
 public:
  explicit ConversionThreads(unsigned threadsPerKind)
      : large_(threadsPerKind), small_(threadsPerKind) {}

  ConversionExecutors executors() { return {large_.get_executor(), small_.get_executor()}; }

  // Drops the conversions not yet started and joins every thread.
  void stop() {
    large_.stop();
    small_.stop();
    large_.join();
    small_.join();
  }

 private:
  boost::asio::thread_pool large_;
  boost::asio::thread_pool small_;
};

}  // namespace lumaro

// The threads that conversions run on: small ones apart from large ones.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/thread_setup.h"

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
// small conversions take milliseconds, so their threads mostly sleep. They
// run below the I/O threads' priority (lowerThisThreadPriority), so that
// seconds of conversion never keep a connection's thread from its core.
class ConversionThreads {
 public:
  explicit ConversionThreads(unsigned threadsPerKind)
      : large_("lumaro-conv-l", threadsPerKind), small_("lumaro-conv-s", threadsPerKind) {}
  ~ConversionThreads() { stop(); }
  ConversionThreads(const ConversionThreads&) = delete;
  ConversionThreads& operator=(const ConversionThreads&) = delete;

  ConversionExecutors executors() { return {large_.executor(), small_.executor()}; }

  // Drops the conversions not yet started and joins every thread.
  void stop() {
    large_.stop();
    small_.stop();
    large_.join();
    small_.join();
  }

 private:
  // Threads named prefix0, prefix1, ... that run one io_context, as an
  // asio::thread_pool does, but whose names and priority are set as each
  // starts.
  class Pool {
   public:
    Pool(const std::string& prefix, unsigned threads) : work_(context_.get_executor()) {
      threads_.reserve(threads);
      for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this, name = prefix + std::to_string(i)] {
          // Named last, so that a thread that shows its name is set up.
          lowerThisThreadPriority();
          nameThisThread(name);
          context_.run();
        });
      }
    }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    void stop() {
      work_.reset();
      context_.stop();
    }
    void join() {
      for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
      }
    }

   private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
  };

  Pool large_;
  Pool small_;
};

}  // namespace lumaro

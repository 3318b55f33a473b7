// A client shard on a thread of its own, as the service runs it, for tests
// that start fetches from the test's thread and wait for their outcomes.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "lumaro/fetch/fetcher.h"
#include "lumaro/testing/loopback_fetching.h"

namespace lumaro::testing {

// Where a fetch's outcome lands, from the shard's thread.
struct Landing {
  std::mutex mutex;
  std::optional<FetchOutcome> outcome;
  int calls = 0;
  bool done() {
    std::lock_guard lock(mutex);
    return calls > 0;
  }
  std::optional<FetchFailure> failure() {
    std::lock_guard lock(mutex);
    return outcome ? outcome->Failure : std::nullopt;
  }
};

class ThreadedFetcher {
 public:
  // budget may be null: the downloads are then charged to nothing.
  ThreadedFetcher(long maxIdleConnections, std::shared_ptr<MemoryBudget> budget,
                  FetchSettings settings = loopbackFetching())
      : work_(ioc_.get_executor()),
        fetcher_(ioc_, ProxyEnv{}, maxIdleConnections, std::move(budget), settings) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ThreadedFetcher() {
    ioc_.stop();
    thread_.join();
  }
  ThreadedFetcher(const ThreadedFetcher&) = delete;
  ThreadedFetcher& operator=(const ThreadedFetcher&) = delete;

  std::shared_ptr<Landing> fetch(const std::string& url, AbandonSignal abandoned = nullptr) {
    auto landing = std::make_shared<Landing>();
    fetcher_.get(
        url,
        [landing](FetchOutcome outcome) {
          std::lock_guard lock(landing->mutex);
          landing->outcome = std::move(outcome);
          ++landing->calls;
        },
        std::move(abandoned));
    return landing;
  }

  // Runs call on the shard's thread and returns what it returned.
  template <typename Call>
  auto onShard(Call call) {
    std::packaged_task<decltype(call(std::declval<Fetcher&>()))()> task(
        [this, call] { return call(fetcher_); });
    auto result = task.get_future();
    boost::asio::post(ioc_, [&task] { task(); });
    return result.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Fetcher fetcher_;
  std::thread thread_;
};

}  // namespace lumaro::testing

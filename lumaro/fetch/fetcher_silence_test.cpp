// Tests of a client shard's fetches held by silent upstreams: which the
// shedding cancels, and what they cost the fetches beside them.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/fetch/fetcher.h"
#include "lumaro/testing/eventually.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/loopback_fetching.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeUpstream;
using testing::okReply;
using testing::SeenRequest;
using testing::UpstreamReply;

// Where a fetch's outcome lands, from the shard's thread.
struct Landing {
  std::mutex mutex;
  std::optional<FetchOutcome> outcome;
  bool done() {
    std::lock_guard lock(mutex);
    return outcome.has_value();
  }
  std::optional<FetchFailure> failure() {
    std::lock_guard lock(mutex);
    return outcome ? outcome->Failure : std::nullopt;
  }
};

// One client shard on a thread of its own, as the service runs it.
class Shard {
 public:
  explicit Shard(long maxIdleConnections)
      : work_(ioc_.get_executor()),
        fetcher_(ioc_, ProxyEnv{}, maxIdleConnections, nullptr, testing::loopbackFetching()) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Shard() {
    ioc_.stop();
    thread_.join();
  }
  std::shared_ptr<Landing> fetch(const std::string& url) {
    auto landing = std::make_shared<Landing>();
    fetcher_.get(
        url,
        [landing](FetchOutcome outcome) {
          std::lock_guard lock(landing->mutex);
          landing->outcome = std::move(outcome);
        },
        nullptr);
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

UpstreamReply heldOrGif(const SeenRequest& request) {
  if (request.Target != "/held") return okReply("image/gif", "GIF89a");
  UpstreamReply reply;
  reply.Hang = true;
  return reply;
}

TEST(FetcherSilenceTest, HeldFetchesDoNotCostEveryOtherFetchANewConnection) {
  FakeUpstream upstream(heldOrGif);
  constexpr int held = 8;
  Shard shard(2);
  std::vector<std::shared_ptr<Landing>> holders;
  for (int i = 0; i < held; ++i) holders.push_back(shard.fetch(upstream.url("/held")));
  ASSERT_TRUE(eventually([&] { return upstream.connectionCount() == held; }));
  for (int i = 0; i < 5; ++i) {
    auto relay = shard.fetch(upstream.url("/a.gif"));
    ASSERT_TRUE(eventually([&] { return relay->done(); })) << i;
    ASSERT_EQ(relay->failure(), std::nullopt) << i;
  }
  // One connection for all the relays, kept idle between them, however
  // many more fetches are in flight than idle connections are kept.
  EXPECT_EQ(upstream.connectionCount(), held + 1);
}

TEST(FetcherSilenceTest, CancelsTheLongestSilentFirstAndSparesThoseHeardSince) {
  FakeUpstream upstream(heldOrGif);
  Shard shard(4);
  auto first = shard.fetch(upstream.url("/held"));
  std::this_thread::sleep_for(30ms);
  auto second = shard.fetch(upstream.url("/held"));
  std::this_thread::sleep_for(30ms);
  const SilenceClock::time_point cutoff = SilenceClock::now();
  std::this_thread::sleep_for(30ms);
  auto third = shard.fetch(upstream.url("/held"));
  ASSERT_TRUE(eventually([&] { return upstream.connectionCount() == 3; }));

  const std::vector<SilenceClock::time_point> since =
      shard.onShard([](Fetcher& fetcher) { return fetcher.silentSince(5); });
  ASSERT_EQ(since.size(), 3u);
  EXPECT_LT(since[0], since[1]);
  EXPECT_LT(since[1], cutoff);
  EXPECT_GT(since[2], cutoff);

  EXPECT_EQ(shard.onShard([&](Fetcher& fetcher) { return fetcher.cancelSilent(1, cutoff); }), 1u);
  ASSERT_TRUE(eventually([&] { return first->done(); }));
  EXPECT_EQ(first->failure(), FetchFailure::noAnswer);
  EXPECT_FALSE(second->done());
  // The third has been silent for less than the cutoff asks: it stays.
  EXPECT_EQ(shard.onShard([&](Fetcher& fetcher) { return fetcher.cancelSilent(5, cutoff); }), 1u);
  ASSERT_TRUE(eventually([&] { return second->done(); }));
  EXPECT_EQ(second->failure(), FetchFailure::noAnswer);
  EXPECT_FALSE(third->done());
  EXPECT_EQ(shard.onShard([](Fetcher& fetcher) { return fetcher.silentSince(5).size(); }), 1u);
}

}  // namespace
}  // namespace lumaro

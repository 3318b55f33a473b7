// Tests of a client shard's fetches held by silent upstreams: which the
// shedding cancels, and what they cost the fetches beside them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lumaro/fetch/fetcher.h"
#include "lumaro/testing/eventually.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/loopback_fetching.h"
#include "lumaro/testing/threaded_fetcher.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeUpstream;
using testing::Landing;
using testing::okReply;
using testing::SeenRequest;
using testing::ThreadedFetcher;
using testing::UpstreamReply;

UpstreamReply heldOrGif(const SeenRequest& request) {
  if (request.Target != "/held") return okReply("image/gif", "GIF89a");
  UpstreamReply reply;
  reply.Hang = true;
  return reply;
}

TEST(FetcherSilenceTest, HeldFetchesDoNotCostEveryOtherFetchANewConnection) {
  FakeUpstream upstream(heldOrGif);
  constexpr int held = 8;
  ThreadedFetcher shard(2, nullptr);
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
  ThreadedFetcher shard(4, nullptr);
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

// The graceful stop of the server in-process: what is answered, what is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lumaro/convert/convert.h"
#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/http/server.h"
#include "lumaro/http/service_test_support.h"
#include "lumaro/memory_budget.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"

namespace lumaro {
namespace {

using testing::eventually;
using testing::FakeUpstream;
using testing::imgBody;
using testing::okReply;
using testing::postRequest;
using testing::RawResponse;
using testing::SeenRequest;
using testing::TestConnection;
using testing::UpstreamReply;

bool upstreamSaw(const FakeUpstream& upstream, const std::string& target) {
  for (const SeenRequest& seen : upstream.requests()) {
    if (seen.Target == target) return true;
  }
  return false;
}

void expectClosingAnswer(const std::optional<RawResponse>& response, int status,
                         std::string_view contentType, std::string_view what) {
  ASSERT_TRUE(response.has_value()) << what << ": no answer";
  EXPECT_EQ(response->StatusCode, status) << what;
  EXPECT_EQ(response->header("Content-Type"), contentType) << what;
  EXPECT_EQ(response->header("Connection"), "close") << what;
}

TEST(GracefulStopTest, AnswersInFlightFinishIdleConnectionsCloseNewOnesAreRefused) {
  const std::string webp =
      testing::encodeWithCwebp(testing::makePhotoLike(32, 32, false), {"-lossless"});
  ASSERT_FALSE(webp.empty());
  // A relay larger than the socket buffers, so that a cut-off answer would
  // show; it waits at the upstream until the stop has begun.
  const std::string bigGif(3 << 20, 'g');
  FakeUpstream upstream([&](const SeenRequest& request) {
    if (request.Target == "/slow.gif") return okReply("image/gif", bigGif, true);
    if (request.Target == "/p.webp") return okReply("image/webp", webp);
    return okReply("image/gif", "GIF89a");
  });
  // Downloads are charged too: the budget can hold the large relay, but
  // someone else holds all of it except room for the small downloads, so the
  // request's conversion waits for its budget when the stop begins.
  const std::uint64_t peak = conversionPeakBytes(webp);
  const std::uint64_t total = 4 << 20;
  const std::uint64_t room = webp.size() + 64;
  ASSERT_GT(peak, room);
  auto budget = std::make_shared<MemoryBudget>(total);
  ASSERT_GE(budget->capacity(), bigGif.size());
  // As much as one holder may, and the rest as loose bytes.
  MemoryLease elsewhere = budget->open();
  ASSERT_TRUE(elsewhere.tryGrow(budget->capacity()));
  const std::uint64_t loose = total - room - budget->capacity();
  ASSERT_TRUE(budget->tryCharge(loose));

  // One I/O thread: the drain then reaches every connection in one pass, so
  // once one of them is seen closed, all have been asked.
  ServerOptions options{1, 1};
  options.Budget = budget;
  auto started = startServer("127.0.0.1", 0, testing::withLoopbackUpstreams(options));
  ASSERT_TRUE(started) << started.error().message();
  RunningServer& server = **started;
  {
    TestConnection relay(server.port());
    ASSERT_TRUE(relay.send(postRequest("/process", imgBody(upstream.url("/slow.gif")))));
    TestConnection idle(server.port());
    ASSERT_TRUE(idle.send(postRequest("/process", imgBody(upstream.url("/quick.gif")))));
    auto first = idle.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->StatusCode, 200);
    EXPECT_FALSE(first->hasHeader("Connection"));
    // After the quick relay: small work waits in order, so its download
    // would wait behind the conversion.
    TestConnection conversion(server.port());
    ASSERT_TRUE(conversion.send(postRequest("/process", imgBody(upstream.url("/p.webp")))));
    TestConnection silent(server.port());
    // An answered request and, in the same packet, the first line of the next
    // one: a byte of it has arrived, so the connection is not idle.
    TestConnection begun(server.port());
    ASSERT_TRUE(
        begun.send("GET /nowhere HTTP/1.1\r\nHost: lumaro\r\n\r\nGET /elsewhere HTTP/1.1\r\n"));
    auto beforeStop = begun.read();
    ASSERT_TRUE(beforeStop);
    EXPECT_EQ(beforeStop->StatusCode, 404);
    ASSERT_TRUE(eventually([&] { return upstreamSaw(upstream, "/slow.gif"); }));
    ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));

    server.stopGracefully();
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(silent.closedByPeer());
    EXPECT_FALSE(TestConnection(server.port()).connected());

    ASSERT_TRUE(begun.send("Host: lumaro\r\n\r\n"));
    expectClosingAnswer(begun.read(), 404, "text/plain; charset=utf-8", "begun");
    EXPECT_TRUE(begun.closedByPeer());

    // The relay's bytes need the memory that is held, too.
    upstream.releaseHeld();
    elsewhere.shrinkTo(0);
    budget->giveBack(loose);
    auto relayed = relay.read();
    expectClosingAnswer(relayed, 200, "image/gif", "relay");
    ASSERT_TRUE(relayed);
    EXPECT_TRUE(relayed->Body == bigGif) << relayed->Body.size() << " bytes";
    EXPECT_TRUE(relay.closedByPeer());

    auto converted = conversion.read();
    expectClosingAnswer(converted, 200, "image/png", "conversion");
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->Body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_TRUE(conversion.closedByPeer());
  }
  EXPECT_EQ(server.wait(), StopOutcome::drained);
}

TEST(GracefulStopTest, WithNothingInFlightTheServerStopsAtOnce) {
  auto started = startServer("127.0.0.1", 0, testing::withLoopbackUpstreams(ServerOptions{2, 1}));
  ASSERT_TRUE(started) << started.error().message();
  TestConnection idle((*started)->port());
  (*started)->stopGracefully();
  (*started)->stopGracefully();
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_EQ((*started)->wait(), StopOutcome::drained);
}

TEST(GracefulStopTest, TheDrainBoundCutsOffAnAnswerThatNeverComes) {
  FakeUpstream upstream([](const SeenRequest&) {
    UpstreamReply reply;
    reply.Hang = true;
    return reply;
  });
  ServerOptions options{2, 1};
  options.DrainBound = std::chrono::milliseconds(50);
  auto started = startServer("127.0.0.1", 0, testing::withLoopbackUpstreams(options));
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<RunningServer> server = std::move(*started);
  TestConnection client(server->port());
  ASSERT_TRUE(client.send(postRequest("/process", imgBody(upstream.url("/never.gif")))));
  ASSERT_TRUE(eventually([&] { return upstreamSaw(upstream, "/never.gif"); }));
  server->stopGracefully();
  EXPECT_EQ(server->wait(), StopOutcome::cutShort);
  server.reset();
  EXPECT_FALSE(client.read());
}

// A connection still open when the server stops at once may hold a charged
// read buffer (a large head half received); giving it back is the last thing
// its teardown does, so the budget must still be there. Under ASan a budget
// gone first is a use after free.
TEST(GracefulStopTest, AStopWithAHalfReadLargeHeadOpenGivesItsBufferBack) {
  // Not make_shared: the weak_ptr below would keep the budget's memory, and
  // ASan would see no use after free.
  std::shared_ptr<MemoryBudget> budget(new MemoryBudget(std::uint64_t{64} << 20));
  // One I/O thread: its shard is the last to go.
  ServerOptions options{1, 1};
  options.Budget = budget;
  auto started = startServer("127.0.0.1", 0, testing::withLoopbackUpstreams(options));
  options.Budget.reset();
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<RunningServer> server = std::move(*started);
  TestConnection client(server->port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 * 1024, 'a')));
  ASSERT_TRUE(eventually([&] { return budget->inUse() > 0; }));
  // Only the server keeps the budget from here on.
  std::weak_ptr<MemoryBudget> watched = budget;
  budget.reset();
  server->stop();
  server.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace lumaro

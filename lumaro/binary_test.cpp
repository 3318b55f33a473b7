// Tests of the lumaro program itself: serving on its default port 8080, a
// port taken, and stopping on signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/testing/binary_child.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"

namespace {

using lumaro::testing::Child;
using lumaro::testing::Ended;
using lumaro::testing::exitedWith;
using lumaro::testing::expectQuietExitZero;
using lumaro::testing::FakeUpstream;
using lumaro::testing::HeldPort;
using lumaro::testing::okReply;
using lumaro::testing::postRequest;
using lumaro::testing::runToEnd;
using lumaro::testing::SeenRequest;
using lumaro::testing::servicePort;
using lumaro::testing::TestConnection;
using lumaro::testing::UpstreamReply;
using lumaro::testing::waitUntilListening;
using lumaro::testing::withEnvironment;

// Waits, within a generous bound, until the upstream has seen a GET of each
// target: the requests are then in flight in the service.
bool upstreamSawAll(const FakeUpstream& upstream, const std::vector<std::string>& targets) {
  // Takes a fresh list of requests on each call, since more arrive meanwhile. Neither order nor
  // repeats matter, and an empty target list counts as seen.
  auto sawAll = [&] {
    std::vector<SeenRequest> seen = upstream.requests();
    for (const std::string& target : targets) {
      auto match = [&](const SeenRequest& request) { return request.Target == target; };
      if (std::none_of(seen.begin(), seen.end(), match)) return false;
    }
    return true;
  };
  // At most 1000 sleeps of 10 ms, so about ten seconds, and less as soon as every target has been
  // seen.
  for (int i = 0; i < 1000 && !sawAll(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop also ends when its time is up, so one last look decides the result.
  return sawAll();
}

// The url goes into the JSON unescaped, so it must not contain a quote or a backslash.
std::string imgBody(const std::string& url) { return R"({"img":")" + url + R"("})"; }

TEST(BinaryTest, ServesProcessOnPort8080AndPrintsNothing) {
  FakeUpstream upstream([](const SeenRequest&) {
    UpstreamReply reply;
    reply.Headers = {{"Content-Type", "image/gif"}};
    reply.Body = "GIF89a-bytes";
    return reply;
  });
  Child child("serve");
  ASSERT_TRUE(child.running());
  ASSERT_TRUE(waitUntilListening(child)) << "port 8080 is held by another process";
  auto response =
      lumaro::testing::postOnce(servicePort, "/process", imgBody(upstream.url("/g.gif")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->StatusCode, 200);
  EXPECT_EQ(response->header("Content-Type"), "image/gif");
  EXPECT_EQ(response->Body, "GIF89a-bytes");
  // The trailing slash alone makes this another path: the route is matched exactly, and the router
  // answers instead of the handler.
  auto missing = lumaro::testing::postOnce(servicePort, "/process/", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->StatusCode, 404);
  EXPECT_EQ(missing->Body, "404 page not found\n");
  child.signal(SIGTERM);
  expectQuietExitZero(child);
}

TEST(BinaryTest, APortTakenEndsAtOnceWithStatusOneAndOneLine) {
  Child first("first");
  ASSERT_TRUE(first.running());
  // The second process may start only once the first holds the port; otherwise the second could
  // win it and the wrong one would fail.
  ASSERT_TRUE(waitUntilListening(first)) << "port 8080 is held by another process";
  Ended onDefault = runToEnd("second", {});
  EXPECT_TRUE(exitedWith(onDefault, 1)) << "wait status " << onDefault.Status;
  EXPECT_EQ(onDefault.Out, "");
  EXPECT_EQ(onDefault.Err, "lumaro: cannot listen on :8080: Address already in use\n");

  // The first child still holds 8080 here, so a program that ignored LUMARO_LISTEN would fail as
  // well, with the same status. Only the address in the expected line tells the two apart.
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(held.port());
  Ended onSetting = runToEnd("taken", withEnvironment({"LUMARO_LISTEN=" + address}));
  EXPECT_TRUE(exitedWith(onSetting, 1)) << "wait status " << onSetting.Status;
  EXPECT_EQ(onSetting.Err, "lumaro: cannot listen on " + address + ": Address already in use\n");
}

TEST(BinaryTest, SigtermLetsTheAnswersInFlightFinishThenExitsZero) {
  // The bodies are declared before the upstream because its handler captures them by reference and
  // may still use them until it is destroyed.
  const std::string webp =
      lumaro::testing::encodeWithCwebp(lumaro::testing::makePhotoLike(64, 48, true), {"-q", "80"});
  ASSERT_FALSE(webp.empty());
  // Larger than the socket buffers, so that a cut-off answer would show.
  const std::string slowBody(3 << 20, 's');
  // Both answers in flight wait at the upstream until the stop has begun.
  FakeUpstream upstream([&](const SeenRequest& request) {
    if (request.Target == "/slow.gif") return okReply("image/gif", slowBody, true);
    if (request.Target == "/p.webp") return okReply("image/webp", webp, true);
    return okReply("image/gif", "GIF89a");
  });
  Child child("drain");
  ASSERT_TRUE(child.running());
  ASSERT_TRUE(waitUntilListening(child)) << "port 8080 is held by another process";
  {
    // Three connections in three states: one waits for a relayed body, one for a picture to
    // convert, and one has had its answer and stays open between requests.
    TestConnection relay(servicePort);
    ASSERT_TRUE(relay.send(postRequest("/process", imgBody(upstream.url("/slow.gif")))));
    TestConnection conversion(servicePort);
    ASSERT_TRUE(conversion.send(postRequest("/process", imgBody(upstream.url("/p.webp")))));
    TestConnection idle(servicePort);
    ASSERT_TRUE(idle.send(postRequest("/process", imgBody(upstream.url("/quick.gif")))));
    auto first = idle.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Body, "GIF89a");
    // Without this wait the signal could arrive before the service had read the two requests, and
    // they would not yet be in flight.
    ASSERT_TRUE(upstreamSawAll(upstream, {"/slow.gif", "/p.webp"}));

    child.signal(SIGTERM);
    // The idle connection closing shows that the stop has begun. Only after that does a refused
    // new connection prove anything, and only then may the upstream let its answers go.
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_FALSE(TestConnection(servicePort).connected());

    upstream.releaseHeld();
    auto relayed = relay.read();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->StatusCode, 200);
    EXPECT_EQ(relayed->header("Connection"), "close");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not three megabytes of
    // body.
    EXPECT_TRUE(relayed->Body == slowBody) << relayed->Body.size() << " bytes";
    auto converted = conversion.read();
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->StatusCode, 200);
    EXPECT_EQ(converted->header("Connection"), "close");
    EXPECT_EQ(converted->header("Content-Type"), "image/png");
    // The eight bytes of the PNG signature, which show that the WebP was still converted during
    // the stop.
    EXPECT_EQ(converted->Body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
  // Checked after the block has closed the client's connections, so that none of them is still
  // open while the exit is awaited.
  expectQuietExitZero(child);
}

TEST(BinaryTest, ASecondSignalEndsTheProcessAtOnceWithStatusZero) {
  FakeUpstream upstream([](const SeenRequest&) {
    UpstreamReply reply;
    // The upstream never answers, so the drain cannot finish by itself and only the second signal
    // can end the process.
    reply.Hang = true;
    return reply;
  });
  struct Case {
    int first;
    int second;
  };
  for (Case c : {Case{SIGTERM, SIGINT}, Case{SIGINT, SIGTERM}}) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + ", then " + strsignal(c.second));
    Child child("second_signal");
    ASSERT_TRUE(child.running());
    ASSERT_TRUE(waitUntilListening(child)) << "port 8080 is held by another process";
    TestConnection inFlight(servicePort);
    // The upstream is shared by both cases and remembers its requests. With one common target, the
    // second case would find the first case's request and go on before its own was in flight.
    std::string target = "/never-" + std::to_string(c.first) + ".gif";
    ASSERT_TRUE(inFlight.send(postRequest("/process", imgBody(upstream.url(target)))));
    ASSERT_TRUE(upstreamSawAll(upstream, {target}));
    TestConnection idle(servicePort);
    child.signal(c.first);
    // The idle connection closes once the drain has begun.
    EXPECT_TRUE(idle.closedByPeer());
    child.signal(c.second);
    expectQuietExitZero(child);
    // The process ended without answering, so there is no response left to read.
    EXPECT_FALSE(inFlight.read());
  }
}

}  // namespace

// Slow and departing clients, through the whole service: what ends a
// connection that does nothing, and what happens to a client that leaves
// while its fetch runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/http/server.h"
#include "lumaro/http/service_test_support.h"
#include "lumaro/memory_budget.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeUpstream;
using testing::imgBody;
using testing::okReply;
using testing::postRequest;
using testing::SeenRequest;
using testing::startTestServer;
using testing::TestConnection;
using testing::UpstreamReply;
using testing::WatchedClient;

// Far above the short deadlines below and far below the test's time-out: a
// connection that outlives it was never going to be closed.
constexpr auto closeBound = 20s;

ServerOptions withShortDeadlines() {
  ServerOptions options{2, 1};
  options.Deadlines = {.Head = 1s, .BodyStall = 1s, .SendStall = 1s, .Idle = 1s};
  return options;
}

// Sends bytes one at a time with a pause between them, for far longer than
// any deadline; true when the server closed the connection meanwhile.
bool closedWhileTrickling(WatchedClient& client, const std::string& bytes,
                          std::chrono::milliseconds gap) {
  for (char c : bytes) {
    if (!client.send(std::string(1, c)) || client.closedWithin(gap)) return true;
  }
  return false;
}

TEST(ClientDeadlinesTest, ConnectionsThatDoNothingAreClosed) {
  FakeUpstream upstream([](const SeenRequest&) { return okReply("image/gif", "GIF89a"); });
  auto server = startTestServer(withShortDeadlines());
  ASSERT_TRUE(server);
  const std::string body = imgBody(upstream.url("/a.gif"));
  const std::string head =
      "POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  struct Case {
    const char* name;
    std::function<bool(WatchedClient&)> act;  // false: the client could not act
  };
  const Case cases[] = {
      {"a fresh connection that sends nothing", [](WatchedClient&) { return true; }},
      {"half a head", [](WatchedClient& c) { return c.send("POST /process HTTP/1.1\r\nHost:"); }},
      {"a body that stops", [&](WatchedClient& c) { return c.send(head + body.substr(0, 5)); }},
      {"a kept-alive connection after its answer",
       [&](WatchedClient& c) { return c.send(head + body); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedClient client(server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(c.act(client));
    EXPECT_TRUE(client.closedWithin(closeBound));
    const bool answered = client.received().find("GIF89a") != std::string::npos;
    EXPECT_EQ(answered, std::string(c.name).starts_with("a kept-alive")) << client.received();
  }
}

// The idle deadline is kept by a periodic look, never early: a kept-alive
// connection lives at least its deadline (1 s here) after its answer.
TEST(ClientDeadlinesTest, AnIdleConnectionLivesItsWholeDeadline) {
  FakeUpstream upstream([](const SeenRequest&) { return okReply("image/gif", "GIF89a"); });
  auto server = startTestServer(withShortDeadlines());
  ASSERT_TRUE(server);
  WatchedClient client(server->port());
  ASSERT_TRUE(client.send(postRequest("/process", imgBody(upstream.url("/a.gif")))));
  ASSERT_TRUE(client.receivedWithin("GIF89a", closeBound));
  EXPECT_FALSE(client.closedWithin(800ms)) << "closed before its idle deadline";
  EXPECT_TRUE(client.closedWithin(closeBound));
}

// The head has one deadline from its first byte, however steadily it
// trickles; the body's deadline starts again with every read that brings
// bytes, so a slow but steady body is served.
TEST(ClientDeadlinesTest, TheHeadHasAWholeDeadlineTheBodyOneBetweenReads) {
  FakeUpstream upstream([](const SeenRequest&) { return okReply("image/gif", "GIF89a"); });
  auto server = startTestServer(withShortDeadlines());
  ASSERT_TRUE(server);
  {
    WatchedClient client(server->port());
    EXPECT_TRUE(closedWhileTrickling(
        client, "POST /process HTTP/1.1\r\nX-Slow: " + std::string(200, 's'), 100ms))
        << "a head sent over 20 s was still being read";
  }
  {
    const std::string body = imgBody(upstream.url("/a.gif"));
    WatchedClient client(server->port());
    ASSERT_TRUE(client.send("POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_FALSE(closedWhileTrickling(client, body, 100ms)) << "closed after " << client.received();
    client.shutdownWrite();
    EXPECT_TRUE(client.closedWithin(closeBound));
    EXPECT_NE(client.received().find("GIF89a"), std::string::npos) << client.received();
  }
}

// One socket of /proc/net/tcp: its ports and state.
struct TcpSocket {
  unsigned localPort = 0;
  unsigned remotePort = 0;
  unsigned state = 0;  // 01 established, 08 close-wait, ...
};

std::vector<TcpSocket> tcpSockets() {
  std::vector<TcpSocket> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    auto port = [](const std::string& address) {
      return static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    sockets.push_back(
        {port(local), port(remote), static_cast<unsigned>(std::stoul(state, nullptr, 16))});
  }
  return sockets;
}

constexpr unsigned established = 0x01;
constexpr unsigned closeWait = 0x08;

// The server's end of the connection from clientPort, if it is still open.
std::optional<unsigned> serverSideState(unsigned short serverPort, unsigned short clientPort) {
  for (const TcpSocket& socket : tcpSockets()) {
    if (socket.localPort == serverPort && socket.remotePort == clientPort) return socket.state;
  }
  return std::nullopt;
}

bool upstreamConnectionOpen(unsigned short upstreamPort) {
  for (const TcpSocket& socket : tcpSockets()) {
    if (socket.remotePort == upstreamPort && socket.state == established) return true;
  }
  return false;
}

// A client that leaves while its fetch hangs has its socket closed at once,
// never left in CLOSE-WAIT until the fetch ends; the fetch runs on.
TEST(DepartingClientTest, ItsSocketClosesAtOnceAndTheFetchRunsOn) {
  UpstreamReply hang;
  hang.Hang = true;
  FakeUpstream upstream([&](const SeenRequest&) { return hang; });
  // Default deadlines: nothing but the departure may close the connection.
  auto server = startTestServer();
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::function<void(WatchedClient&)> leave;
  };
  const Case cases[] = {
      {"closes", [](WatchedClient& c) { c.closeNow(); }},
      {"resets", [](WatchedClient& c) { c.reset(); }},
      {"half-closes", [](WatchedClient& c) { c.shutdownWrite(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = upstream.requests().size();
    WatchedClient client(server->port());
    ASSERT_TRUE(client.send(postRequest("/process", imgBody(upstream.url("/hang.gif")))));
    ASSERT_TRUE(eventually([&] { return upstream.requests().size() == before + 1; }));
    const unsigned short clientPort = client.localPort();
    ASSERT_EQ(serverSideState(server->port(), clientPort), established);
    c.leave(client);
    EXPECT_TRUE(eventually([&] {
      std::optional<unsigned> state = serverSideState(server->port(), clientPort);
      return !state || (*state != closeWait && *state != established);
    })) << "state "
        << serverSideState(server->port(), clientPort).value_or(0);
    if (client.connected()) {
      EXPECT_TRUE(client.closedWithin(closeBound));
      EXPECT_EQ(client.received(), "");
    }
  }
  EXPECT_TRUE(upstreamConnectionOpen(upstream.port())) << "the fetches were cut off";
}

// While a request is handled, what the client sends next is read and kept:
// a request pipelined behind a slow one is answered after it.
TEST(DepartingClientTest, BytesReadWhileAFetchRunsAreKeptForTheNextRequest) {
  FakeUpstream upstream([](const SeenRequest& request) {
    if (request.Target == "/slow.gif") return okReply("image/gif", "slow", true);
    return okReply("image/gif", "quick");
  });
  auto server = startTestServer(withShortDeadlines());
  ASSERT_TRUE(server);
  TestConnection connection(server->port());
  ASSERT_TRUE(connection.send(postRequest("/process", imgBody(upstream.url("/slow.gif")))));
  ASSERT_TRUE(eventually([&] { return upstream.requests().size() == 1; }));
  ASSERT_TRUE(connection.send(postRequest("/process", imgBody(upstream.url("/quick.gif"))) +
                              "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Give the read ahead time to take the bytes before the answer is let go.
  std::this_thread::sleep_for(200ms);
  upstream.releaseHeld();
  auto first = connection.read();
  auto second = connection.read();
  auto third = connection.read();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->Body, "slow");
  EXPECT_EQ(second->Body, "quick");
  EXPECT_EQ(third->StatusCode, 404);
}

// An answer that the client stops taking ends its connection once no write
// has moved bytes for the deadline, and what the answer held goes back to
// the budget; a client that takes it slowly but steadily, for longer than
// the deadline in all, gets every byte.
TEST(ClientDeadlinesTest, AnAnswerThatStallsEndsItsConnectionASteadyOneIsWrittenWhole) {
  // Far more than the socket buffers on both ends hold.
  const std::string large(32 << 20, 'g');
  FakeUpstream upstream([&](const SeenRequest&) { return okReply("image/gif", large); });
  auto budget = std::make_shared<MemoryBudget>(std::uint64_t{256} << 20);
  ServerOptions options = withShortDeadlines();
  options.Deadlines.SendStall = 2s;
  options.Budget = budget;
  auto server = startTestServer(options);
  ASSERT_TRUE(server);
  const std::string request = postRequest("/process", imgBody(upstream.url("/large.gif")));
  {
    SCOPED_TRACE("a client that stops reading");
    WatchedClient client(server->port());
    ASSERT_TRUE(client.send(request));
    ASSERT_TRUE(eventually([&] { return budget->inUse() > 0; }));
    EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; })) << "the answer still holds it";
    EXPECT_NE(serverSideState(server->port(), client.localPort()), established);
    EXPECT_TRUE(client.closedWithin(closeBound));
    EXPECT_LT(client.received().size(), large.size());
  }
  {
    SCOPED_TRACE("a client that reads 2 MiB every quarter second");
    WatchedClient client(server->port());
    ASSERT_TRUE(client.send(request));
    ASSERT_TRUE(client.receivedWithin("\r\n\r\n", closeBound));
    const std::size_t whole = client.received().find("\r\n\r\n") + 4 + large.size();
    bool open = true;
    while (open && client.received().size() < whole) {
      std::this_thread::sleep_for(250ms);
      for (const std::size_t goal = client.received().size() + (2 << 20);
           open && client.received().size() < std::min(goal, whole);) {
        open = client.readFor(closeBound);
      }
    }
    EXPECT_EQ(client.received().size(), whole);
    EXPECT_TRUE(client.received().ends_with(large)) << "the answer was cut short";
  }
}

}  // namespace
}  // namespace lumaro

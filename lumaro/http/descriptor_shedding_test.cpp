// A service whose descriptors are all taken, by idle connections or by
// fetches that silent upstreams hold, still serves a new client: it closes
// the longest-idle connections or cancels the longest-silent fetches to make
// room. The service runs in a child process with a low descriptor limit, the
// clients here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <memory>
#include <vector>

#include "lumaro/http/server.h"
#include "lumaro/limits.h"
#include "lumaro/http/service_test_support.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::imgBody;
using testing::okReply;
using testing::postRequest;
using testing::SeenRequest;
using testing::WatchedClient;

constexpr rlim_t childDescriptors = 256;

// The service in a forked child whose descriptor limit is lowered (never
// raised); killed and reaped on every way out of the test.
class ServiceChild {
 public:
  ServiceChild() {
    int ports[2];
    int stay[2];
    if (::pipe(ports) != 0 || ::pipe(stay) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(stay[1]);
      serve(ports[1], stay[0]);
    }
    ::close(ports[1]);
    ::close(stay[0]);
    stayOpen_ = stay[1];
    if (pid_ < 0 || ::read(ports[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ports[0]);
  }
  ~ServiceChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(stayOpen_);
  }
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  unsigned short port() const { return port_; }

 private:
  // In the child: serves until the parent goes, and never returns.
  [[noreturn]] static void serve(int portOut, int stayIn) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(limit.rlim_max, childDescriptors);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto server = startServer("127.0.0.1", 0, testing::withLoopbackUpstreams(ServerOptions{2, 1}));
    unsigned short port = server ? (*server)->port() : 0;
    if (::write(portOut, &port, sizeof port) != sizeof port) ::_exit(1);
    char ignored;
    while (::read(stayIn, &ignored, 1) > 0) {
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int stayOpen_ = -1;
  unsigned short port_ = 0;
};

TEST(DescriptorSheddingTest, IdleConnectionsMakeRoomForANewClient) {
  // Forked before any thread starts here: a child of a threaded process may
  // inherit a lock that some other thread held, the sanitizers' allocator's
  // among them.
  ServiceChild child;
  ASSERT_NE(child.port(), 0);
  FakeUpstream upstream([](const SeenRequest&) { return okReply("image/gif", "GIF89a"); });
  // More idle connections than the child has descriptors: the last ones wait
  // in the listen queue once its table is full.
  std::vector<std::unique_ptr<WatchedClient>> idle;
  for (rlim_t i = 0; i < childDescriptors + 100; ++i) {
    idle.push_back(std::make_unique<WatchedClient>(child.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  WatchedClient client(child.port());
  ASSERT_TRUE(client.send(postRequest("/process", imgBody(upstream.url("/a.gif")))));
  EXPECT_TRUE(client.receivedWithin("GIF89a", 30s)) << client.received();
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 OK\r\n")) << client.received();
  // The room was made by closing the connections that had waited longest.
  EXPECT_TRUE(idle.front()->closedWithin(1s));
  EXPECT_EQ(idle.front()->received(), "");
}

// An upstream that takes connections (the kernel completes them into a long
// listen queue) and never says a word.
class SilentUpstream {
 public:
  SilentUpstream() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentUpstream() { ::close(fd_); }
  SilentUpstream(const SilentUpstream&) = delete;
  SilentUpstream& operator=(const SilentUpstream&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/held.gif"; }
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_ = 0;
};

TEST(DescriptorSheddingTest, SilentUpstreamsGiveWayToANewClient) {
  ServiceChild child;  // forked before any thread starts, as above
  ASSERT_NE(child.port(), 0);
  SilentUpstream silent;
  ASSERT_NE(silent.port(), 0);
  FakeUpstream upstream([](const SeenRequest&) { return okReply("image/gif", "GIF89a"); });
  // Each held request costs the child two descriptors, its client's and its
  // upstream's: these are more than its table holds, so the last ones wait
  // in the listen queue.
  std::vector<std::unique_ptr<WatchedClient>> held;
  for (rlim_t i = 0; i < childDescriptors / 2 + 40; ++i) {
    held.push_back(std::make_unique<WatchedClient>(child.port()));
    ASSERT_TRUE(held.back()->connected()) << i;
    ASSERT_TRUE(held.back()->send(postRequest("/process", imgBody(silent.url())))) << i;
  }
  WatchedClient client(child.port());
  ASSERT_TRUE(client.send(postRequest("/process", imgBody(upstream.url("/a.gif")))));
  EXPECT_TRUE(client.receivedWithin("GIF89a", 30s)) << client.received();
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 OK\r\n")) << client.received();
  // The room was made by cancelling the fetches silent longest, whose
  // clients hear so.
  EXPECT_TRUE(held.front()->receivedWithin("Failed to fetch image", 5s))
      << held.front()->received();
  EXPECT_TRUE(held.front()->received().starts_with("HTTP/1.1 400 Bad Request\r\n"))
      << held.front()->received();
}

// A body of bytes of 'c' in chunks of chunkBytes, with its last chunk.
std::string chunked(std::size_t total, std::size_t chunkBytes) {
  std::string wire;
  char size[32];
  for (std::size_t sent = 0; sent < total; sent += chunkBytes) {
    const std::size_t n = std::min(chunkBytes, total - sent);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    wire += size;
    wire.append(n, 'c');
    wire += "\r\n";
  }
  return wire + "0\r\n\r\n";
}

// New clients that each relay 3 MiB, chunked, while the child's table is
// kept full by idle connections, fetches held by a silent upstream and
// clients that left with their fetch still running: every relay is answered
// whole. Neither a connection just accepted nor a fetch that its upstream
// feeds is what the shedding takes.
TEST(DescriptorSheddingTest, ChunkedRelaysAreAnsweredWholeUnderPressure) {
  ServiceChild child;  // forked before any thread starts, as above
  ASSERT_NE(child.port(), 0);
  SilentUpstream silent;
  ASSERT_NE(silent.port(), 0);
  constexpr std::size_t bodyBytes = 3 << 20;
  const std::string wire = chunked(bodyBytes, 16384);
  FakeUpstream upstream([&wire](const SeenRequest&) {
    testing::UpstreamReply reply;
    reply.Headers = {{"Content-Type", "image/gif"}, {"Transfer-Encoding", "chunked"}};
    reply.AddContentLength = false;
    reply.Body = wire;
    return reply;
  });
  std::vector<std::unique_ptr<WatchedClient>> pressure;
  for (int round = 0; round < 4; ++round) {
    for (rlim_t i = 0; i < childDescriptors / 2; ++i) {
      pressure.push_back(std::make_unique<WatchedClient>(child.port()));
      if (i % 2 == 0) pressure.back()->send(postRequest("/process", imgBody(silent.url())));
      if (i % 4 == 0) pressure.back()->closeNow();
    }
    std::vector<std::unique_ptr<WatchedClient>> relays;
    for (int i = 0; i < 12; ++i) {
      relays.push_back(std::make_unique<WatchedClient>(child.port()));
      ASSERT_TRUE(relays.back()->send(postRequest(
          "/process", imgBody(upstream.url("/c.gif")), "Connection: close\r\n")));
    }
    for (std::size_t i = 0; i < relays.size(); ++i) {
      WatchedClient& relay = *relays[i];
      EXPECT_TRUE(relay.closedWithin(30s)) << round << "/" << i;
      EXPECT_TRUE(relay.received().starts_with("HTTP/1.1 200 OK\r\n"))
          << round << "/" << i << ": " << relay.received().substr(0, 120);
      EXPECT_GE(relay.received().size(), bodyBytes) << round << "/" << i;
    }
    // What this round held is older than the shedding spares next round.
    std::this_thread::sleep_for(limits::shedSpareAge + 100ms);
  }
}

}  // namespace
}  // namespace lumaro

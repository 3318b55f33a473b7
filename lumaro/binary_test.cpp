// Tests of the lumaro program itself on its fixed port 8080.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"

extern char** environ;

namespace {

using lumaro::testing::FakeUpstream;
using lumaro::testing::okReply;
using lumaro::testing::postRequest;
using lumaro::testing::SeenRequest;
using lumaro::testing::TestConnection;
using lumaro::testing::UpstreamReply;

constexpr unsigned short servicePort = 8080;

// The test's environment, with fetches allowed to reach the loopback
// upstreams that the tests run.
std::vector<char*> childEnvironment() {
  static char allowLoopback[] = "LUMARO_ALLOW_LOOPBACK=1";
  std::vector<char*> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::string_view(*variable).starts_with("LUMARO_ALLOW_LOOPBACK=")) continue;
    variables.push_back(*variable);
  }
  variables.push_back(allowLoopback);
  variables.push_back(nullptr);
  return variables;
}

// The binary running with stdout and stderr sent to files of its own. The
// child is killed and reaped on every way out of a test, a failed assertion
// included, so that it never keeps port 8080 from the next test.
class Child {
 public:
  explicit Child(const std::string& tag)
      : outPath(::testing::TempDir() + "lumaro_" + tag + ".out"),
        errPath(::testing::TempDir() + "lumaro_" + tag + ".err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    char* argv[] = {const_cast<char*>(LUMARO_BINARY), nullptr};
    std::vector<char*> variables = childEnvironment();
    if (posix_spawn(&pid_, LUMARO_BINARY, &actions, nullptr, argv, variables.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // Waits for the child to end and returns its wait status; -1 when it was
  // never started or is already reaped.
  int reap() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  // Like reap(), but false without reaping while the child still runs.
  bool reapIfEnded(int& status) {
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  const std::string outPath;
  const std::string errPath;

 private:
  pid_t pid_ = -1;
};

std::string slurp(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// Waits (without a deadline of its own; ctest's time-out bounds it) until the
// port accepts connections. False when the child ended first: then the port
// belongs to some other process and the test would talk to a stranger.
bool waitUntilListening(Child& child) {
  int status = 0;
  while (!TestConnection(servicePort).connected()) {
    if (child.reapIfEnded(status)) return false;
    ::usleep(10'000);
  }
  return !child.reapIfEnded(status);
}

// Checks that the child ended by itself with status 0 and printed nothing.
void expectQuietExitZero(Child& child) {
  int status = child.reap();
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(child.outPath), "");
  EXPECT_EQ(slurp(child.errPath), "");
}

// Waits, within a generous bound, until the upstream has seen a GET of each
// target: the requests are then in flight in the service.
bool upstreamSawAll(const FakeUpstream& upstream, const std::vector<std::string>& targets) {
  auto sawAll = [&] {
    std::vector<SeenRequest> seen = upstream.requests();
    for (const std::string& target : targets) {
      auto match = [&](const SeenRequest& request) { return request.Target == target; };
      if (std::none_of(seen.begin(), seen.end(), match)) return false;
    }
    return true;
  };
  for (int i = 0; i < 1000 && !sawAll(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return sawAll();
}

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
  auto missing = lumaro::testing::postOnce(servicePort, "/process/", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->StatusCode, 404);
  EXPECT_EQ(missing->Body, "404 page not found\n");
  child.signal(SIGTERM);
  expectQuietExitZero(child);
}

TEST(BinaryTest, PortTakenEndsAtOnceWithStatusZeroAndNoOutput) {
  Child first("first");
  ASSERT_TRUE(first.running());
  ASSERT_TRUE(waitUntilListening(first)) << "port 8080 is held by another process";
  Child second("second");
  ASSERT_TRUE(second.running());
  expectQuietExitZero(second);
}

TEST(BinaryTest, SigtermLetsTheAnswersInFlightFinishThenExitsZero) {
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
    TestConnection relay(servicePort);
    ASSERT_TRUE(relay.send(postRequest("/process", imgBody(upstream.url("/slow.gif")))));
    TestConnection conversion(servicePort);
    ASSERT_TRUE(conversion.send(postRequest("/process", imgBody(upstream.url("/p.webp")))));
    TestConnection idle(servicePort);
    ASSERT_TRUE(idle.send(postRequest("/process", imgBody(upstream.url("/quick.gif")))));
    auto first = idle.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Body, "GIF89a");
    ASSERT_TRUE(upstreamSawAll(upstream, {"/slow.gif", "/p.webp"}));

    child.signal(SIGTERM);
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_FALSE(TestConnection(servicePort).connected());

    upstream.releaseHeld();
    auto relayed = relay.read();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->StatusCode, 200);
    EXPECT_EQ(relayed->header("Connection"), "close");
    EXPECT_TRUE(relayed->Body == slowBody) << relayed->Body.size() << " bytes";
    auto converted = conversion.read();
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->StatusCode, 200);
    EXPECT_EQ(converted->header("Connection"), "close");
    EXPECT_EQ(converted->header("Content-Type"), "image/png");
    EXPECT_EQ(converted->Body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
  expectQuietExitZero(child);
}

TEST(BinaryTest, ASecondSignalEndsTheProcessAtOnceWithStatusZero) {
  FakeUpstream upstream([](const SeenRequest&) {
    UpstreamReply reply;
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
    std::string target = "/never-" + std::to_string(c.first) + ".gif";
    ASSERT_TRUE(inFlight.send(postRequest("/process", imgBody(upstream.url(target)))));
    ASSERT_TRUE(upstreamSawAll(upstream, {target}));
    TestConnection idle(servicePort);
    child.signal(c.first);
    // The idle connection closes once the drain has begun.
    EXPECT_TRUE(idle.closedByPeer());
    child.signal(c.second);
    expectQuietExitZero(child);
    EXPECT_FALSE(inFlight.read());
  }
}

}  // namespace

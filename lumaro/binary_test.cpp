// Tests of the lumaro program itself on its fixed port 8080.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/fake_upstream.h"
#include "testing/http_client.h"

extern char** environ;

namespace {

using lumaro::testing::FakeUpstream;
using lumaro::testing::SeenRequest;
using lumaro::testing::TestConnection;
using lumaro::testing::UpstreamReply;

constexpr unsigned short servicePort = 8080;

// Runs the binary with stdout and stderr sent to files of its own.
struct Child {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;
};

Child spawnService(const std::string& tag) {
  Child child;
  child.outPath = ::testing::TempDir() + "lumaro_" + tag + ".out";
  child.errPath = ::testing::TempDir() + "lumaro_" + tag + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  char* argv[] = {const_cast<char*>(LUMARO_BINARY), nullptr};
  if (posix_spawn(&child.pid, LUMARO_BINARY, &actions, nullptr, argv, environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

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
bool waitUntilListening(pid_t child) {
  while (!TestConnection(servicePort).connected()) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return false;
    ::usleep(10'000);
  }
  int status = 0;
  return ::waitpid(child, &status, WNOHANG) == 0;
}

TEST(BinaryTest, ServesProcessOnPort8080AndPrintsNothing) {
  FakeUpstream upstream([](const SeenRequest&) {
    UpstreamReply reply;
    reply.Headers = {{"Content-Type", "image/gif"}};
    reply.Body = "GIF89a-bytes";
    return reply;
  });
  Child child = spawnService("serve");
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(waitUntilListening(child.pid)) << "port 8080 is held by another process";
  auto response = lumaro::testing::postOnce(servicePort, "/process",
                                            R"({"img":")" + upstream.url("/g.gif") + R"("})");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(response->header("Content-Type"), "image/gif");
  EXPECT_EQ(response->Body, "GIF89a-bytes");
  auto missing = lumaro::testing::postOnce(servicePort, "/process/", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 404);
  EXPECT_EQ(missing->Body, "404 page not found\n");
  ::kill(child.pid, SIGTERM);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_EQ(slurp(child.outPath), "");
  EXPECT_EQ(slurp(child.errPath), "");
}

TEST(BinaryTest, PortTakenEndsAtOnceWithStatusZeroAndNoOutput) {
  Child first = spawnService("first");
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(waitUntilListening(first.pid)) << "port 8080 is held by another process";
  Child second = spawnService("second");
  ASSERT_GT(second.pid, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(second.pid, &status, 0), second.pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(second.outPath), "");
  EXPECT_EQ(slurp(second.errPath), "");
  ::kill(first.pid, SIGTERM);
  ::waitpid(first.pid, &status, 0);
}

}  // namespace

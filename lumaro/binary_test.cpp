// Tests of the lumaro program itself: its command line, its settings, its
// exit statuses and threads, and serving on its default port 8080.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/settings/command_line.h"
#include "lumaro/settings/settings.h"
#include "lumaro/testing/eventually.h"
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

// How a child is started: its arguments, variables added to the test's own
// environment, and optionally the one CPU it may run on.
struct Launch {
  std::vector<std::string> Arguments;
  std::vector<std::string> Environment;
  std::optional<int> Cpu;
};

Launch withArguments(std::vector<std::string> arguments) {
  Launch launch;
  launch.Arguments = std::move(arguments);
  return launch;
}

Launch withEnvironment(std::vector<std::string> environment, std::optional<int> cpu = {}) {
  Launch launch;
  launch.Environment = std::move(environment);
  launch.Cpu = cpu;
  return launch;
}

// The CPUs the calling thread may run on.
std::vector<int> allowedCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

// The binary running with stdout and stderr sent to files of its own. The
// child is killed and reaped on every way out of a test, a failed assertion
// included, so that it never keeps port 8080 from the next test. Its
// upstreams are fake ones on loopback, which it may reach only when allowed.
class Child {
 public:
  explicit Child(const std::string& tag, const Launch& launch = {})
      : outPath(::testing::TempDir() + "lumaro_" + tag + ".out"),
        errPath(::testing::TempDir() + "lumaro_" + tag + ".err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> arguments = {LUMARO_BINARY};
    arguments.insert(arguments.end(), launch.Arguments.begin(), launch.Arguments.end());
    std::vector<std::string> environment = {"LUMARO_ALLOW_LOOPBACK=1"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::string_view(*variable).starts_with("LUMARO_")) continue;
      environment.emplace_back(*variable);
    }
    environment.insert(environment.end(), launch.Environment.begin(), launch.Environment.end());
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    // The child inherits the mask of the thread that spawns it: this one's,
    // narrowed for the spawn alone.
    cpu_set_t original;
    CPU_ZERO(&original);
    sched_getaffinity(0, sizeof(original), &original);
    if (launch.Cpu) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(*launch.Cpu, &one);
      sched_setaffinity(0, sizeof(one), &one);
    }
    if (posix_spawn(&pid_, LUMARO_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    if (launch.Cpu) sched_setaffinity(0, sizeof(original), &original);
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
  static std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
  }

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
bool waitUntilListening(Child& child, unsigned short port = servicePort) {
  int status = 0;
  while (!TestConnection(port).connected()) {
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

// How a child that ends by itself ended.
struct Ended {
  int Status = -1;  // the wait status
  std::string Out;
  std::string Err;
};

Ended runToEnd(const std::string& tag, const Launch& launch) {
  Child child(tag, launch);
  Ended ended;
  ended.Status = child.reap();
  ended.Out = slurp(child.outPath);
  ended.Err = slurp(child.errPath);
  return ended;
}

bool exitedWith(const Ended& ended, int code) {
  return WIFEXITED(ended.Status) && WEXITSTATUS(ended.Status) == code;
}

// A loopback port that this test holds open, listening, for as long as it lives.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_ = 0;
};

// A loopback port that was free a moment ago.
unsigned short freePort() { return HeldPort().port(); }

TEST(BinaryTest, HelpAndVersionAnswerAndExitZero) {
  Ended help = runToEnd("help", withArguments({"--help"}));
  EXPECT_TRUE(exitedWith(help, 0)) << "wait status " << help.Status;
  EXPECT_EQ(help.Err, "");
  for (const lumaro::SettingRow& row : lumaro::settingsTable()) {
    EXPECT_NE(help.Out.find(std::string(row.Name) + " (default: "), std::string::npos)
        << row.Name;
  }
  EXPECT_NE(help.Out.find("HTTP_PROXY"), std::string::npos);
  Ended version = runToEnd("version", withArguments({"--version"}));
  EXPECT_TRUE(exitedWith(version, 0)) << "wait status " << version.Status;
  EXPECT_EQ(version.Out, "lumaro " LUMARO_VERSION "\n");
  EXPECT_EQ(version.Err, "");
}

TEST(BinaryTest, AnyOtherArgumentPrintsTheUsageAndExitsTwo) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"-x"}, {"-p", "9090"}, {"--help", "--version"}, {"--port=9090"}, {""}};
  for (const auto& arguments : commandLines) {
    SCOPED_TRACE(arguments.front());
    Ended ended = runToEnd("usage", withArguments(arguments));
    EXPECT_TRUE(exitedWith(ended, 2)) << "wait status " << ended.Status;
    EXPECT_EQ(ended.Out, "");
    EXPECT_EQ(ended.Err, std::string(lumaro::usageLine) + "\n");
  }
}

TEST(BinaryTest, AWrongSettingExitsTwoWithOneLineNamingIt) {
  struct Case {
    std::string variable;
    std::string line;
  };
  const Case cases[] = {
      {"LUMARO_THREADS=abc", "lumaro: LUMARO_THREADS: \"abc\" is not a positive whole number\n"},
      {"LUMARO_LISTEN=:0",
       "lumaro: LUMARO_LISTEN: \":0\" is not :PORT, IPV4:PORT or [IPV6]:PORT with PORT 1 to "
       "65535\n"},
      {"LUMARO_ALLOW_PRIVATE=no",
       "lumaro: LUMARO_ALLOW_PRIVATE: \"no\" is not 0 or 1 (false or true)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    Ended ended = runToEnd("setting", withEnvironment({c.variable}));
    EXPECT_TRUE(exitedWith(ended, 2)) << "wait status " << ended.Status;
    EXPECT_EQ(ended.Out, "");
    EXPECT_EQ(ended.Err, c.line);
  }
}

TEST(BinaryTest, APortTakenEndsAtOnceWithStatusOneAndOneLine) {
  Child first("first");
  ASSERT_TRUE(first.running());
  ASSERT_TRUE(waitUntilListening(first)) << "port 8080 is held by another process";
  Ended onDefault = runToEnd("second", {});
  EXPECT_TRUE(exitedWith(onDefault, 1)) << "wait status " << onDefault.Status;
  EXPECT_EQ(onDefault.Out, "");
  EXPECT_EQ(onDefault.Err, "lumaro: cannot listen on :8080: Address already in use\n");

  HeldPort held;
  ASSERT_NE(held.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(held.port());
  Ended onSetting = runToEnd("taken", withEnvironment({"LUMARO_LISTEN=" + address}));
  EXPECT_TRUE(exitedWith(onSetting, 1)) << "wait status " << onSetting.Status;
  EXPECT_EQ(onSetting.Err, "lumaro: cannot listen on " + address + ": Address already in use\n");
}

TEST(BinaryTest, ListensWhereLumaroListenSays) {
  FakeUpstream upstream([](const SeenRequest&) { return okReply("image/gif", "GIF89a-there"); });
  const unsigned short port = freePort();
  ASSERT_NE(port, 0);
  Child child("listen", withEnvironment({"LUMARO_LISTEN=127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(child.running());
  ASSERT_TRUE(waitUntilListening(child, port)) << "the port was taken meanwhile";
  auto response = lumaro::testing::postOnce(port, "/process", imgBody(upstream.url("/g.gif")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->StatusCode, 200);
  EXPECT_EQ(response->Body, "GIF89a-there");
  child.signal(SIGTERM);
  expectQuietExitZero(child);
}

// The threads of a running process, by name, each with its nice value.
std::multimap<std::string, int> threadsOf(pid_t pid) {
  std::multimap<std::string, int> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename())));
    threads.emplace(name, errno == 0 ? nice : 100);
  }
  return threads;
}

// Pinned to one CPU, the process runs one thread of each kind and no band
// worker (a conversion thread works its own bands); LUMARO_THREADS sizes
// every pool alike over that. Conversion threads run ten nice levels lower.
TEST(BinaryTest, OnOneCpuTheThreadsOfOneCpuEachNamed) {
  const std::vector<int> cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, 0);
  const int nicer = std::min(19, base + 10);
  struct Case {
    std::vector<std::string> environment;
    std::multimap<std::string, int> threads;
  };
  const Case cases[] = {
      {{},
       {{"lumaro", base}, {"lumaro-io-0", base}, {"lumaro-conv-l0", nicer},
        {"lumaro-conv-s0", nicer}}},
      {{"LUMARO_THREADS=2"},
       {{"lumaro", base}, {"lumaro-io-0", base}, {"lumaro-io-1", base},
        {"lumaro-conv-l0", nicer}, {"lumaro-conv-l1", nicer}, {"lumaro-conv-s0", nicer},
        {"lumaro-conv-s1", nicer}, {"lumaro-band-0", nicer}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.empty() ? "by the CPUs" : c.environment.front());
    Child child("one_cpu", withEnvironment(c.environment, cpus.front()));
    ASSERT_TRUE(child.running());
    ASSERT_TRUE(waitUntilListening(child)) << "port 8080 is held by another process";
    // Each thread names itself as it starts, a moment after the port opens.
    std::multimap<std::string, int> threads;
    lumaro::testing::eventually([&] {
      threads = threadsOf(child.pid());
      return threads == c.threads;
    });
    EXPECT_EQ(threads, c.threads);
    child.signal(SIGTERM);
    expectQuietExitZero(child);
  }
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

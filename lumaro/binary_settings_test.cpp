// Tests of the lumaro program's command line, settings and threads: what it
// prints and how it exits for each, where it listens, and the threads it
// runs on one CPU.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/memory_limit.h"
#include "lumaro/settings/command_line.h"
#include "lumaro/settings/settings.h"
#include "lumaro/testing/binary_child.h"
#include "lumaro/testing/eventually.h"
#include "lumaro/testing/fake_upstream.h"

namespace {

using lumaro::testing::allowedCpus;
using lumaro::testing::Child;
using lumaro::testing::Ended;
using lumaro::testing::exitedWith;
using lumaro::testing::expectQuietExitZero;
using lumaro::testing::FakeUpstream;
using lumaro::testing::freePort;
using lumaro::testing::Launch;
using lumaro::testing::okReply;
using lumaro::testing::runToEnd;
using lumaro::testing::SeenRequest;
using lumaro::testing::waitUntilListening;
using lumaro::testing::withArguments;
using lumaro::testing::withEnvironment;

std::string imgBody(const std::string& url) { return R"({"img":")" + url + R"("})"; }

TEST(BinaryTest, HelpAndVersionAnswerAndExitZero) {
  Ended help = runToEnd("help", withArguments({"--help"}));
  EXPECT_TRUE(exitedWith(help, 0)) << "wait status " << help.Status;
  EXPECT_EQ(help.Err, "");
  for (const lumaro::SettingRow& row : lumaro::settingsTable()) {
    EXPECT_NE(help.Out.find(std::string(row.Name) + " (default: "), std::string::npos) << row.Name;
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
    const int nice =
        getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename())));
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
       {{"lumaro", base},
        {"lumaro-io-0", base},
        {"lumaro-conv-l0", nicer},
        {"lumaro-conv-s0", nicer}}},
      {{"LUMARO_THREADS=2"},
       {{"lumaro", base},
        {"lumaro-io-0", base},
        {"lumaro-io-1", base},
        {"lumaro-conv-l0", nicer},
        {"lumaro-conv-l1", nicer},
        {"lumaro-conv-s0", nicer},
        {"lumaro-conv-s1", nicer},
        {"lumaro-band-0", nicer}}},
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

// A v1 cgroup of the test's own under one controller, with its settings
// written in order, removed again when the test ends.
class V1Cgroup {
 public:
  V1Cgroup(const std::string& controller, std::vector<std::pair<std::string, std::string>> settings)
      : dir_("/sys/fs/cgroup/" + controller + "/lumaro-binary-test-" + std::to_string(::getpid())) {
    if (::mkdir(dir_.c_str(), 0755) != 0) return;
    made_ = true;
    limited_ = true;
    for (const auto& [file, value] : settings) limited_ = limited_ && write(file, value);
  }
  ~V1Cgroup() {
    // The child has been reaped by then, or rmdir fails and says so.
    if (made_) {
      EXPECT_EQ(::rmdir(dir_.c_str()), 0) << dir_;
    }
  }
  V1Cgroup(const V1Cgroup&) = delete;
  V1Cgroup& operator=(const V1Cgroup&) = delete;
  bool limited() const { return limited_; }
  const std::string& dir() const { return dir_; }

 private:
  bool write(const std::string& file, const std::string& text) const {
    std::ofstream out(dir_ + "/" + file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
  std::string dir_;
  bool made_ = false;
  bool limited_ = false;
};

// The soft limit on open files that /proc/PID/limits shows, or -1.
long softDescriptorLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(26));
  }
  return -1;
}

// In a cgroup whose quota is 1.5 CPUs, the process runs the threads of two,
// however many CPUs its mask holds.
TEST(BinaryTest, InACgroupWithACpuQuotaTheThreadsOfTheQuota) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a cgroup";
  if (!std::filesystem::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us")) {
    GTEST_SKIP() << "no v1 cpu controller at /sys/fs/cgroup/cpu";
  }
  if (allowedCpus().size() < 3) GTEST_SKIP() << "the mask alone would allow no more than 2";
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, 0);
  const int nicer = std::min(19, base + 10);
  const std::multimap<std::string, int> expected = {
      {"lumaro", base},          {"lumaro-io-0", base},     {"lumaro-io-1", base},
      {"lumaro-conv-l0", nicer}, {"lumaro-conv-l1", nicer}, {"lumaro-conv-s0", nicer},
      {"lumaro-conv-s1", nicer}, {"lumaro-band-0", nicer}};
  V1Cgroup cgroup("cpu", {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "150000"}});
  ASSERT_TRUE(cgroup.limited()) << cgroup.dir();
  std::multimap<std::string, int> threads;
  {
    Launch launch;
    launch.Cgroup = cgroup.dir();
    Child child("cgroup", launch);
    ASSERT_TRUE(child.running());
    ASSERT_TRUE(waitUntilListening(child)) << "port 8080 is held by another process";
    lumaro::testing::eventually([&] {
      threads = threadsOf(child.pid());
      return threads == expected;
    });
    child.signal(SIGTERM);
    expectQuietExitZero(child);
  }
  EXPECT_EQ(threads, expected);
}

// In a container too small for a connection on every descriptor, the soft
// limit is what the memory beside the budget can carry, so that a flood of
// connections is shed instead of ending the process.
TEST(BinaryTest, InASmallMemoryCgroupTheDescriptorLimitIsWhatMemoryAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a cgroup";
  if (!std::filesystem::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
    GTEST_SKIP() << "no v1 memory controller at /sys/fs/cgroup/memory";
  }
  constexpr std::uint64_t limit = std::uint64_t{256} << 20;
  const std::optional<std::uint64_t> allowed = lumaro::descriptorsMemoryAllows(limit);
  ASSERT_TRUE(allowed);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= *allowed) GTEST_SKIP() << "the hard limit is already below " << *allowed;
  V1Cgroup cgroup("memory", {{"memory.limit_in_bytes", std::to_string(limit)}});
  ASSERT_TRUE(cgroup.limited()) << cgroup.dir();
  long soft = -1;
  {
    Launch launch;
    launch.Cgroup = cgroup.dir();
    Child child("small-memory", launch);
    ASSERT_TRUE(child.running());
    ASSERT_TRUE(waitUntilListening(child)) << "port 8080 is held by another process";
    soft = softDescriptorLimitOf(child.pid());
    child.signal(SIGTERM);
    expectQuietExitZero(child);
  }
  EXPECT_EQ(soft, static_cast<long>(*allowed));
}

}  // namespace

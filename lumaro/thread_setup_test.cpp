// Tests of the threads' names and priorities: each thread alone, then every
// thread of a running server as the kernel lists them.
#include "lumaro/thread_setup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "lumaro/conversion_threads.h"
#include "lumaro/convert/worker_pool.h"
#include "lumaro/http/server.h"
#include "lumaro/limits.h"
#include "lumaro/testing/eventually.h"

namespace lumaro {
namespace {

// The tests compare what the kernel reports, through /proc and getpriority, with what was asked
// for. Naming and lowering are tried on short-lived threads, so the test's own thread keeps its
// name and priority; the later tests start the conversion threads and then a whole server.
// Expected nice values start from the one measured on the test's thread, because a new Linux
// thread inherits its creator's and the run need not begin at 0.
int niceOf(pid_t tid) {
  // A nice value of -1 looks like a failed call, so errno is cleared first and alone decides.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  EXPECT_EQ(errno, 0) << "thread " << tid;
  return nice;
}

std::string commOf(const std::string& taskDirectory) {
  std::ifstream in(taskDirectory + "/comm");
  std::string name;
  // getline also drops the newline that ends the comm file, so names compare exactly.
  std::getline(in, name);
  return name;
}

// Every thread of this process: its name and its nice value.
std::multimap<std::string, int> threadsByName() {
  // A multimap, because several threads may bear the same name and each must be counted.
  std::multimap<std::string, int> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // The entries of this directory are named by thread id in decimal.
    const auto tid = static_cast<pid_t>(std::stoi(task.path().filename().string()));
    threads.emplace(commOf(task.path().string()), niceOf(tid));
  }
  return threads;
}

// The cap matters when the run itself is already nice: from a base of 19 the answer is still 19.
int expectedNicer(int base) { return std::min(19, base + limits::conversionNiceIncrement); }

TEST(ThreadSetupTest, NamesAreCutToWhatTheKernelKeeps) {
  struct Case {
    std::string asked;
    std::string kept;
  };
  // The last name has 17 characters and so loses its final "45".
  const Case cases[] = {
      {"lumaro-io-3", "lumaro-io-3"},
      {"lumaro-conv-s12", "lumaro-conv-s12"},    // exactly 15
      {"lumaro-band-12345", "lumaro-band-123"},  // cut at 15
  };
  for (const Case& c : cases) {
    std::string seen;
    std::thread([&] {
      nameThisThread(c.asked);
      seen = commOf("/proc/self/task/" + std::to_string(gettid()));
    }).join();
    EXPECT_EQ(seen, c.kept);
  }
}

TEST(ThreadSetupTest, LowersOnlyTheCallingThread) {
  const int before = niceOf(gettid());
  int inside = 0;
  std::thread([&] {
    lowerThisThreadPriority();
    inside = niceOf(gettid());
  }).join();
  EXPECT_EQ(inside, expectedNicer(before));
  // The caller is measured again to show that the change did not reach the whole process.
  EXPECT_EQ(niceOf(gettid()), before);
}

TEST(ThreadSetupTest, ConversionThreadsAreNamedByKindAndRunNicer) {
  const int base = niceOf(gettid());
  ConversionThreads threads(2);
  // Blocks each thread on a task until all four have reported, so that every
  // thread is seen once.
  std::promise<void> release;
  // A shared future lets one set_value free all four tasks, each waiting on its own copy.
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<std::pair<std::string, int>>> seen;
  ConversionExecutors executors = threads.executors();
  // Two tasks go to each kind, which has two threads. A thread held in its first task cannot take
  // a second, so the four reports come from four threads.
  for (auto executor : {executors.Large, executors.Large, executors.Small, executors.Small}) {
    auto report = std::make_shared<std::promise<std::pair<std::string, int>>>();
    seen.push_back(report->get_future());
    boost::asio::post(executor, [report, released] {
      const pid_t tid = gettid();
      report->set_value({commOf("/proc/self/task/" + std::to_string(tid)), niceOf(tid)});
      released.wait();
    });
  }
  std::multimap<std::string, int> names;
  // All reports are collected before the release; released earlier, a thread could run two tasks
  // and appear twice.
  for (auto& one : seen) names.insert(one.get());
  release.set_value();
  threads.stop();
  const std::multimap<std::string, int> expected = {{"lumaro-conv-l0", expectedNicer(base)},
                                                    {"lumaro-conv-l1", expectedNicer(base)},
                                                    {"lumaro-conv-s0", expectedNicer(base)},
                                                    {"lumaro-conv-s1", expectedNicer(base)}};
  EXPECT_EQ(names, expected);
}

TEST(ThreadSetupTest, ServerThreadsAreNamedAndOnlyConversionsRunNicer) {
  const int base = niceOf(gettid());
  (void)WorkerPool::shared();
  ServerOptions options;
  options.IoThreads = 3;
  options.ConversionThreads = 2;
  auto server = startServer("127.0.0.1", 0, options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  // Each thread names itself as it starts, which may be a moment later, and
  // in any order.
  std::vector<std::string> names = {"lumaro-io-0",    "lumaro-io-1",    "lumaro-io-2",
                                    "lumaro-conv-l0", "lumaro-conv-l1", "lumaro-conv-s0",
                                    "lumaro-conv-s1"};
  // The band threads' number is the shared pool's own, so their names are built from its count.
  for (std::size_t i = 0; i < WorkerPool::shared().threadCount(); ++i) {
    names.push_back("lumaro-band-" + std::to_string(i));
  }
  std::multimap<std::string, int> threads;
  // The last snapshot stays in threads, so the checks below can run after the server has stopped.
  testing::eventually([&] {
    threads = threadsByName();
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& name) { return threads.count(name) != 0; });
  });
  (*server)->stop();
  // Counts entries that match in both name and nice value, so a missing thread, a duplicate or a
  // wrong priority each makes the count differ from 1.
  auto countOf = [&](const std::string& name, int nice) {
    std::size_t count = 0;
    auto [first, last] = threads.equal_range(name);
    for (auto it = first; it != last; ++it) count += it->second == nice ? 1 : 0;
    return count;
  };
  for (const std::string& name : names) {
    const bool io = name.starts_with("lumaro-io-");
    EXPECT_EQ(countOf(name, io ? base : expectedNicer(base)), 1u) << name;
  }
  // Numbering starts at 0, so with three io threads and two per conversion kind these names would
  // mean one thread too many.
  EXPECT_EQ(threads.count("lumaro-io-3"), 0u);
  EXPECT_EQ(threads.count("lumaro-conv-l2"), 0u);
}

}  // namespace
}  // namespace lumaro

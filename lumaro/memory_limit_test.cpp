// Tests of the memory limit: which cgroup files bound the process, what their
// values mean, and the size a process in a real v1 memory cgroup reads.
#include "lumaro/memory_limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

// The lines of a v1-only system (cgroup v1 everywhere, as on older distributions).
constexpr const char* v1Mounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n";
// A pure v2 system.
constexpr const char* v2Mounts =
    "25 30 0:22 / /sys rw,nosuid - sysfs sysfs rw\n"
    "28 25 0:25 / /sys/fs/cgroup rw,nosuid,nodev,noexec - cgroup2 cgroup2 rw,nsdelegate\n";
// Hybrid: v1 controllers, memory among them, and the unified hierarchy beside.
constexpr const char* hybridMounts =
    "32 23 0:29 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw,nsdelegate\n"
    "35 32 0:32 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "37 32 0:34 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";

// The first two texts stand in for /proc/self/cgroup and /proc/self/mountinfo. The files are
// compared as a vector, so their order, own cgroup first, is checked too.
struct FilesCase {
  const char* title;
  const char* cgroup;
  const char* mountinfo;
  std::vector<std::string> files;
};

TEST(MemoryLimitFilesTest, FindsTheOwnCgroupAndItsAncestors) {
  // In a mountinfo line the fourth field is the mount's root within the hierarchy and the fifth is
  // where it is mounted. The root is taken off the cgroup's path and the rest is put after the
  // mount point: /docker/0a1b/worker under the root /docker/0a1b becomes
  // /sys/fs/cgroup/memory/worker.
  const FilesCase cases[] = {
      {"v1: own cgroup first, then each parent up to the mount",
       "9:name=systemd:/\n4:memory:/process_api/b855\n1:cpu:/\n0::/\n",
       v1Mounts,
       {"/sys/fs/cgroup/memory/process_api/b855/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
      {"v1 in the root cgroup",
       "4:memory:/\n",
       v1Mounts,
       {"/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
      {"v2",
       "0::/system.slice/lumaro.service\n",
       v2Mounts,
       {"/sys/fs/cgroup/system.slice/lumaro.service/memory.max",
        "/sys/fs/cgroup/system.slice/memory.max", "/sys/fs/cgroup/memory.max"}},
      {"hybrid: the memory controller is v1's",
       "5:memory:/user.slice\n3:cpu,cpuacct:/user.slice\n0::/user.slice/session-1.scope\n",
       hybridMounts,
       {"/sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
      {"hybrid without the memory controller falls back to v2",
       "3:cpu,cpuacct:/a\n0::/a\n",
       "33 32 0:30 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {"/sys/fs/cgroup/unified/a/memory.max", "/sys/fs/cgroup/unified/memory.max"}},
      {"a container without a cgroup namespace sees its own cgroup as the mount's root",
       "4:memory:/docker/0a1b\n",
       "700 690 0:33 /docker/0a1b /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
       {"/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
      {"a nested cgroup below such a root",
       "4:memory:/docker/0a1b/worker\n",
       "700 690 0:33 /docker/0a1b /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
       {"/sys/fs/cgroup/memory/worker/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
      {"a cgroup outside the mount's root is not visible",
       "4:memory:/docker/other\n",
       "700 690 0:33 /docker/0a1b /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
       {}},
      {"a root that is only a prefix of the name does not match",
       "4:memory:/docker/0a1bc\n",
       "700 690 0:33 /docker/0a1b /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
       {}},
      {"escaped spaces in the mount point",
       "0::/a\n",
       "28 25 0:25 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n",
       {"/mnt/cg two/a/memory.max", "/mnt/cg two/memory.max"}},
      {"optional fields before the separator",
       "0::/a\n",
       "28 25 0:25 / /sys/fs/cgroup rw shared:9 master:2 - cgroup2 cgroup2 rw\n",
       {"/sys/fs/cgroup/a/memory.max", "/sys/fs/cgroup/memory.max"}},
      {"no memory controller mounted anywhere",
       "4:memory:/a\n",
       "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {}},
      {"a controller named like memory is not memory", "4:memory_x:/a\n", v1Mounts, {}},
      {"empty texts", "", "", {}},
  };
  for (const FilesCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Works on the given texts alone, so the cases give the same result on a machine with any
    // cgroup layout or none.
    EXPECT_EQ(memoryLimitFiles(c.cgroup, c.mountinfo), c.files);
  }
}

// A limit of 0 is a real value and has to stay distinct from nothing. The last case has more
// digits than 64 bits can hold and must give nothing, not a wrapped or clamped count.
TEST(MemoryLimitTest, ReadsLimitValues) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"2147483648\n", 2147483648u},
      {"9223372036854771712\n", 9223372036854771712u},  // v1's "unlimited"
      {"max\n", std::nullopt},
      {"0\n", 0u},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"12k\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseLimitValue(c.text), c.value);
  }
}

TEST(MemoryLimitTest, TheTightestLimitBelowPhysicalMemoryCounts) {
  // A 64-bit constant, so that products such as 24 * gib do not overflow int.
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  const struct {
    const char* title;
    // An empty entry is a file that could not be read or that set no limit; it must not hide a
    // limit found in another file.
    std::vector<std::optional<std::uint64_t>> limits;
    std::uint64_t physical;
    std::optional<std::uint64_t> tightest;
  } cases[] = {
      {"own limit", {2 * gib, std::nullopt}, 24 * gib, 2 * gib},
      {"a parent's tighter limit", {8 * gib, 2 * gib, std::nullopt}, 24 * gib, 2 * gib},
      {"v1 unlimited is no limit",
       {9223372036854771712u, 9223372036854771712u},
       24 * gib,
       std::nullopt},
      {"above physical memory is no limit", {32 * gib}, 24 * gib, std::nullopt},
      {"nothing read", {std::nullopt}, 24 * gib, std::nullopt},
      {"no files", {}, 24 * gib, std::nullopt},
      {"machine size unknown: a plain limit still counts", {2 * gib}, 0, 2 * gib},
      {"machine size unknown: unlimited is still none", {9223372036854771712u}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // With 24 GiB of memory, a limit of 32 GiB is dropped, while 2 GiB wins over a closer cgroup's
    // 8 GiB, wherever it is in the list.
    EXPECT_EQ(tightestLimit(c.limits, c.physical), c.tightest);
  }
}

TEST(MemoryLimitTest, TheBudgetIsAShareOfTheLimit) {
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  // Without a cgroup limit the budget is a third of the machine: 24 GiB gives 8 GiB.
  EXPECT_EQ(budgetBytesFor(std::nullopt, 24 * gib), 8 * gib);
  EXPECT_EQ(budgetBytesFor(std::nullopt, 0), limits::fallbackBudgetBytes);
  // The descriptor count matters only under a cgroup limit, so 4,096 of them change nothing here.
  EXPECT_EQ(budgetBytesFor(std::nullopt, 24 * gib, 4096), 8 * gib);
}

TEST(MemoryLimitTest, InACgroupTheBudgetLeavesTheReserveForWhatIsNeverCharged) {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  // The expected budgets are written out from the numbers in MiB instead of from the constants, so
  // a changed constant in lumaro/limits.h shows up as a failure. For 2,048 MiB and 4,096
  // descriptors: 32 + 256 MiB are reserved, 1,760 MiB remain, and three quarters of them are 1,320
  // MiB.
  struct Case {
    std::uint64_t limit;
    std::uint64_t descriptors;
    std::uint64_t budget;
  };
  // The reserve: 32 MiB and 64 KiB a descriptor; three quarters of the rest.
  const Case cases[] = {
      {2048 * mib, 4096, (2048 - 32 - 256) * mib / 4 * 3},  // 1,320 MiB
      {2048 * mib, 0, (2048 - 32) * mib / 4 * 3},
      {256 * mib, 1024, (256 - 32 - 64) * mib / 4 * 3},  // 120 MiB
      {512 * mib, 1024, (512 - 32 - 64) * mib / 4 * 3},
      // Reserves that leave less than a quarter of the limit: the quarter.
      {256 * mib, 4096, 64 * mib},
      {2048 * mib, 1048576, 512 * mib},
      {16 * mib, 0, 4 * mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit / mib) + " MiB, " + std::to_string(c.descriptors) +
                 " descriptors");
    // The machine's 24 GiB would give 8 GiB, which is none of the expected values, so a budget
    // taken from the machine instead of the cgroup would fail each case.
    EXPECT_EQ(budgetBytesFor(c.limit, 24 * (std::uint64_t{1} << 30), c.descriptors), c.budget);
  }
}

TEST(MemoryLimitTest, ASmallContainerKeepsTheDescriptorsItsReserveCanCarry) {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  // The factor 16 in the table is the number of 64 KiB descriptors in one MiB: 256 MiB less 64 and
  // 32 leaves 160 MiB, which carry 2,560.
  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> descriptors;
  };
  // A quarter of the limit for the budget, 32 MiB for the process, 64 KiB a
  // descriptor of what is left.
  const Case cases[] = {
      {std::nullopt, std::nullopt},           {256 * mib, (256 - 64 - 32) * 16},  // 2,560
      {512 * mib, (512 - 128 - 32) * 16},                                         // 5,632
      {2048 * mib, (2048 - 512 - 32) * 16},  // 24,064: above most hard limits
      {64 * mib, limits::minimumDescriptors}, {16 * mib, limits::minimumDescriptors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit / mib) + " MiB" : "no limit");
    EXPECT_EQ(descriptorsMemoryAllows(c.limit), c.descriptors);
    // Above the floor, the reserve for that many descriptors fits beside
    // the budget's minimum share, and one descriptor more would not.
    if (c.descriptors && *c.descriptors > limits::minimumDescriptors) {
      const std::uint64_t budget = *c.limit / limits::minimumBudgetDivisor;
      // For 256 MiB the sum is exact: 160 MiB of descriptors, the 32 MiB base and the 64 MiB
      // budget fill the limit, so one more descriptor goes 64 KiB over.
      EXPECT_LE(reserveBytesFor(*c.descriptors) + budget, *c.limit);
      EXPECT_GT(reserveBytesFor(*c.descriptors + 1) + budget, *c.limit);
    }
  }
}

// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The stream buffers its text, so the kernel may refuse a cgroup write only when it is flushed.
  // Closing before the state is read brings that failure into the result.
  out.close();
  return static_cast<bool>(out);
}

// The v1 memory controller's mount point, from this process's mountinfo.
std::optional<std::string> v1MemoryMount() {
  std::optional<std::string> mountinfo = slurp("/proc/self/mountinfo");
  if (!mountinfo) return std::nullopt;
  // Asks for the root cgroup, which has no ancestors, so a visible v1 mount gives exactly one
  // file, directly in the mount point.
  std::vector<std::string> files = memoryLimitFiles("4:memory:/\n", *mountinfo);
  if (files.size() != 1) return std::nullopt;
  // Cuts off the file name: /sys/fs/cgroup/memory/memory.limit_in_bytes becomes
  // /sys/fs/cgroup/memory.
  return files.front().substr(0, files.front().rfind('/'));
}

// The parent creates a cgroup with a limit, forks a child that waits on a pipe, moves the child
// into the cgroup and lets it go. The child then reads its limit and budget through the real /proc
// and cgroup files and sends them back on a second pipe.
TEST(MemoryLimitTest, AChildInAV1MemoryCgroupReadsItsLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a cgroup";
  std::optional<std::string> mount = v1MemoryMount();
  if (!mount) GTEST_SKIP() << "no v1 memory controller mounted";
  // The process id keeps test runs on the same machine from using the same directory.
  const std::string dir = *mount + "/lumaro-limit-test-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
  constexpr std::uint64_t limit = std::uint64_t{384} << 20;
  // The outcome is kept and asserted only after the cleanup, since a failed ASSERT returns at once
  // and would leave the cgroup behind.
  bool limited = writeText(dir + "/memory.limit_in_bytes", std::to_string(limit));

  // go carries the parent's signal to the child and result carries the child's report back.
  int go[2];
  int result[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Waits until it has been moved, then reports what it reads.
    char byte;
    // Reading the limit before the move would report the cgroup the child was forked in.
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    // The reserve counts the descriptors the child may open.
    rlimit descriptors{1024, 1024};
    // Fixes the soft limit that descriptorLimit reads, so the expected budget does not depend on
    // the settings of the machine.
    if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) ::_exit(3);
    std::optional<std::uint64_t> seen = cgroupMemoryLimit();
    std::string text = seen ? std::to_string(*seen) : "none";
    // The report is the limit and the budget in bytes with a space between: "402653184 226492416"
    // when all goes well.
    text += " " + std::to_string(defaultMemoryBudgetBytes());
    (void)!::write(result[1], text.data(), text.size());
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(go[0]);
  ::close(result[1]);
  // The move is tried only if the limit was set. The byte below is sent either way, so the child
  // does not stay blocked in its read.
  bool moved = limited && writeText(dir + "/cgroup.procs", std::to_string(child));
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  // The report is read until end of file, which comes when the child exits. The parent had to
  // close its own write end of result first, or the loop would never finish.
  std::string report;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(result[0], buffer, sizeof buffer)) > 0) report.append(buffer, got);
  ::close(result[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A cgroup can be removed only when no process is left in it, so this comes after waitpid. It is
  // an EXPECT, so the checks below still run if it fails.
  EXPECT_EQ(::rmdir(dir.c_str()), 0) << dir;

  ASSERT_TRUE(limited);
  ASSERT_TRUE(moved);
  // 384 MiB less the reserve (32 MiB and 64 KiB a descriptor), three
  // quarters of that: 216 MiB.
  EXPECT_EQ(report, std::to_string(limit) + " " + std::to_string(std::uint64_t{216} << 20));
}

}  // namespace
}  // namespace lumaro

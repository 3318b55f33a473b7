// Tests of the CPU count: the cgroup quota read from the files a system of
// each kind shows, and how it caps the affinity mask.
#include "lumaro/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace lumaro {
namespace {

// The cpuset line shares the prefix cpu, so a lookup by prefix instead of whole option could pick
// that mount, under which no case has files.
constexpr const char* v1Mounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "37 32 0:34 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
constexpr const char* v2Mounts =
    "25 30 0:22 / /sys rw,nosuid - sysfs sysfs rw\n"
    "28 25 0:25 / /sys/fs/cgroup rw,nosuid,nodev,noexec - cgroup2 cgroup2 rw,nsdelegate\n";
// A container without a cgroup namespace: its own cgroup is mounted as the root.
constexpr const char* v1ContainerMounts =
    "700 690 0:30 /docker/abc /sys/fs/cgroup/cpu ro,relatime - cgroup cgroup rw,cpu,cpuacct\n";
// Hybrid: v1 controllers with the unified hierarchy beside, which has no cpu.
constexpr const char* hybridMounts =
    "33 32 0:30 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw,nsdelegate\n"
    "35 32 0:32 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
// A mount point with a space, as mountinfo escapes it.
constexpr const char* escapedMounts = "28 25 0:25 / /srv/cg\\040root rw - cgroup2 cgroup2 rw\n";

using Files = std::map<std::string, std::string>;

// One system as text: what the two proc files hold, and files, which maps absolute paths to
// contents. A path absent from the map counts as unreadable; an empty quota means no limit is
// expected.
struct QuotaCase {
  const char* title;
  const char* cgroup;
  const char* mountinfo;
  Files files;
  std::optional<unsigned> quota;
};

// The texts are held in memory, so v1, v2 and hybrid layouts are checked on whatever system runs
// the test. Where a case lists several directories, the numbers tell which one decided: /a/b has
// 800000 over 100000, which is 8, and /a has 300000 over 100000, so a result of 3 shows that the
// parent was read and the smaller value kept.
TEST(CgroupCpuQuotaTest, ReadsTheTightestQuotaAlongTheCgroup) {
  const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct";
  // In the hybrid case the unified hierarchy offers 5 CPUs and v1 offers 1, so the result tells
  // which was read. In the slice case the service itself has max, and the 2 comes from its
  // parent's 100000 over 50000.
  const QuotaCase cases[] = {
      {"v1: a quota of two CPUs",
       "3:cpu,cpuacct:/job\n4:memory:/job\n",
       v1Mounts,
       {{v1 + "/job/cpu.cfs_quota_us", "200000\n"}, {v1 + "/job/cpu.cfs_period_us", "100000\n"}},
       2u},
      {"v1: a part of a CPU rounds up",
       "3:cpu,cpuacct:/job\n",
       v1Mounts,
       {{v1 + "/job/cpu.cfs_quota_us", "150001\n"}, {v1 + "/job/cpu.cfs_period_us", "100000\n"}},
       2u},
      {"v1: a tenth of a CPU is still one",
       "3:cpu,cpuacct:/job\n",
       v1Mounts,
       {{v1 + "/job/cpu.cfs_quota_us", "10000\n"}, {v1 + "/job/cpu.cfs_period_us", "100000\n"}},
       1u},
      {"v1: -1 is no quota",
       "3:cpu,cpuacct:/job\n",
       v1Mounts,
       {{v1 + "/job/cpu.cfs_quota_us", "-1\n"}, {v1 + "/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1: a parent's quota bounds its child",
       "3:cpu,cpuacct:/a/b\n",
       v1Mounts,
       {{v1 + "/a/b/cpu.cfs_quota_us", "800000"},
        {v1 + "/a/b/cpu.cfs_period_us", "100000"},
        {v1 + "/a/cpu.cfs_quota_us", "300000"},
        {v1 + "/a/cpu.cfs_period_us", "100000"},
        {v1 + "/cpu.cfs_quota_us", "-1"},
        {v1 + "/cpu.cfs_period_us", "100000"}},
       3u},
      {"v1: the period missing",
       "3:cpu,cpuacct:/job\n",
       v1Mounts,
       {{v1 + "/job/cpu.cfs_quota_us", "200000\n"}},
       std::nullopt},
      {"v1: text that is not a count",
       "3:cpu,cpuacct:/job\n",
       v1Mounts,
       {{v1 + "/job/cpu.cfs_quota_us", "2e5\n"}, {v1 + "/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 in a container: the mount's root is the own cgroup",
       "3:cpu,cpuacct:/docker/abc\n",
       v1ContainerMounts,
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
       4u},
      {"v1: a cgroup outside the mount is not read",
       "3:cpu,cpuacct:/other\n",
       v1ContainerMounts,
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
       std::nullopt},
      {"v2: a quota of two and a half CPUs",
       "0::/system.slice/lumaro.service\n",
       v2Mounts,
       {{"/sys/fs/cgroup/system.slice/lumaro.service/cpu.max", "250000 100000\n"}},
       3u},
      {"v2: max is no quota",
       "0::/system.slice/lumaro.service\n",
       v2Mounts,
       {{"/sys/fs/cgroup/system.slice/lumaro.service/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2: the slice's quota bounds the service",
       "0::/system.slice/lumaro.service\n",
       v2Mounts,
       {{"/sys/fs/cgroup/system.slice/lumaro.service/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "100000 50000\n"}},
       2u},
      {"v2: a namespaced root",
       "0::/\n",
       v2Mounts,
       {{"/sys/fs/cgroup/cpu.max", "50000 100000"}},
       1u},
      {"v2: a malformed cpu.max",
       "0::/x\n",
       v2Mounts,
       {{"/sys/fs/cgroup/x/cpu.max", "100000"}},
       std::nullopt},
      {"v2: a mount point with an escaped space",
       "0::/x\n",
       escapedMounts,
       {{"/srv/cg root/x/cpu.max", "300000 100000"}},
       3u},
      {"hybrid: the v1 cpu controller, not the unified hierarchy",
       "3:cpu,cpuacct:/job\n0::/job\n",
       hybridMounts,
       {{v1 + "/job/cpu.cfs_quota_us", "100000"},
        {v1 + "/job/cpu.cfs_period_us", "100000"},
        {"/sys/fs/cgroup/unified/job/cpu.max", "500000 100000"}},
       1u},
      {"no cgroup file at all", "3:cpu,cpuacct:/job\n", v1Mounts, {}, std::nullopt},
      {"no cpu mount", "4:memory:/job\n", "", {}, std::nullopt},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.title);
    auto read = [&](const std::string& path) -> std::optional<std::string> {
      auto found = c.files.find(path);
      if (found == c.files.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(cgroupCpuQuota(c.cgroup, c.mountinfo, read), c.quota);
  }
}

TEST(UsableCpuCountTest, TheQuotaCapsTheAffinityAndOneIsTheLeast) {
  struct Case {
    unsigned affinity;
    std::optional<unsigned> quota;
    unsigned usable;
  };
  // An affinity of 0 means unknown: with quota 3 the result is 3, and without a quota it falls
  // back to 1. The last row's quota of 0 is below 4 and is raised to 1.
  const Case cases[] = {
      {15, std::nullopt, 15}, {15, 2u, 2}, {1, 4u, 1}, {5, 5u, 5},
      {0, std::nullopt, 1},   {0, 3u, 3},  {4, 0u, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.affinity) + " in the mask, quota " +
                 (c.quota ? std::to_string(*c.quota) : "none"));
    EXPECT_EQ(usableCpuCount(c.affinity, c.quota), c.usable);
  }
}

// sched_getaffinity(0) reads the calling thread's mask, so narrowing this
// thread's mask is enough, and the rest of the test binary keeps its CPUs.
TEST(UsableCpuCountTest, FollowsTheAffinityMask) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  // CPU numbers may have gaps or not start at 0, so the narrow masks below are built from CPUs
  // this thread is known to have.
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  }
  EXPECT_LE(usableCpuCount(), allowed.size());
  for (std::size_t wanted : {std::size_t{1}, std::size_t{2}}) {
    if (allowed.size() < wanted) continue;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (std::size_t i = 0; i < wanted; ++i) CPU_SET(allowed[i], &narrow);
    ASSERT_EQ(sched_setaffinity(0, sizeof(narrow), &narrow), 0);
    const unsigned usable = usableCpuCount();
    // The full mask comes back before the count is judged, so a failed expectation does not leave
    // this thread narrowed for later tests.
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
    // A cgroup quota may cap it further, never raise it.
    EXPECT_GE(usable, 1u);
    EXPECT_LE(usable, wanted);
    // With one CPU in the mask, the cap and the floor are both 1, so the count is exact whatever
    // the quota.
    if (wanted == 1) {
      EXPECT_EQ(usable, 1u);
    }
  }
}

// The flush hands the text to the kernel while the stream's state can still be checked. A cgroup
// file refuses a bad value at the write itself, and an error met only in the destructor would be
// lost.
bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The v1 cpu controller's mount point, from this process's mountinfo.
std::optional<std::string> v1CpuMount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The space after cgroup keeps cgroup2 mounts out.
    const std::size_t dash = line.find(" - cgroup ");
    if (dash == std::string::npos) continue;
    const std::string options = line.substr(line.rfind(' ') + 1);
    // The last field names the controllers. Commas on both sides make the match a whole option:
    // ",rw,cpu,cpuacct," contains ",cpu,", while ",rw,cpuset," does not.
    if (("," + options + ",").find(",cpu,") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    // A mount with another root shows only part of the hierarchy, so the search goes on.
    if (root == "/") return mountPoint;
  }
  return std::nullopt;
}

// A child moved into a v1 cpu cgroup with a quota of 1.5 CPUs counts 2 (or
// fewer, were its mask narrower), and exits with its count as its status.
TEST(UsableCpuCountTest, AChildInAV1CpuCgroupCountsItsQuota) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a cgroup";
  std::optional<std::string> mount = v1CpuMount();
  if (!mount) GTEST_SKIP() << "no v1 cpu controller mounted";
  const std::string dir = *mount + "/lumaro-cpu-test-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
  // 150000 over 100000 is 1.5 CPUs, which rounds up to 2. The outcome is kept rather than asserted
  // here, since returning now would leave the new cgroup behind.
  const bool limited = writeText(dir + "/cpu.cfs_period_us", "100000") &&
                       writeText(dir + "/cpu.cfs_quota_us", "150000");
  // The pipe holds the child at its read until the parent has tried to move it; without it the
  // child could count before the quota applies.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte;
    // _exit skips the exit handlers the child inherited from the test binary. 255 marks a failed
    // read, so the count is capped at 254, which also fits the eight bits of an exit status.
    if (::read(go[0], &byte, 1) != 1) ::_exit(255);
    ::_exit(static_cast<int>(std::min(usableCpuCount(), 254u)));
  }
  ASSERT_GT(child, 0);
  ::close(go[0]);
  // If the limits could not be written the child is not moved, but the byte is still sent, so it
  // wakes, exits and can be reaped.
  const bool moved = limited && writeText(dir + "/cgroup.procs", std::to_string(child));
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A cgroup that still holds a process cannot be removed, so the child is reaped first. The
  // assertions on limited and moved wait until the directory is gone.
  EXPECT_EQ(::rmdir(dir.c_str()), 0) << dir;

  ASSERT_TRUE(limited);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(WIFEXITED(status));
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  // fork copies the calling thread's mask, so this thread's count is the child's too: with four
  // CPUs 2 is expected, with one CPU 1.
  EXPECT_EQ(WEXITSTATUS(status), std::min(2, CPU_COUNT(&mask)));
}

}  // namespace
}  // namespace lumaro

// How many CPUs this process may use: its affinity mask, capped by its
// cgroup's CPU quota.
#include "lumaro/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "lumaro/cgroup_dirs.h"

namespace lumaro {
namespace {

// A whole number with nothing around it but a trailing line feed or spaces.
std::optional<std::int64_t> parseCount(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the text counts only if end reached
  // its end: "2e5" parses as 2, stops at the e and is rejected.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// quota over period in whole CPUs, rounded up; nothing when either is not a
// positive count (v1's -1 is "no quota").
std::optional<unsigned> cpusOf(std::optional<std::int64_t> quota,
                               std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Adding period - 1 before the integer division rounds up: 150001 over 100000 gives 250000 /
  // 100000 = 2, and 10000 over 100000 gives 109999 / 100000 = 1.
  const std::int64_t cpus = (*quota + *period - 1) / *period;
  // The cap is applied while the value is still 64 bits wide, so the cast to unsigned cannot cut
  // off high bits.
  return static_cast<unsigned>(std::min<std::int64_t>(cpus, 1 << 20));
}

// When either file cannot be read or parsed, cpusOf gets an empty value and the directory counts
// as having no quota.
std::optional<unsigned> v1Quota(const std::string& directory, const ReadText& read) {
  auto count = [&](const char* file) -> std::optional<std::int64_t> {
    std::optional<std::string> text = read(directory + "/" + file);
    return text ? parseCount(*text) : std::nullopt;
  };
  return cpusOf(count("cpu.cfs_quota_us"), count("cpu.cfs_period_us"));
}

// cpu.max holds "QUOTA PERIOD", QUOTA being "max" for none.
std::optional<unsigned> v2Quota(const std::string& directory, const ReadText& read) {
  std::optional<std::string> text = read(directory + "/cpu.max");
  if (!text) return std::nullopt;
  const std::string_view fields = *text;
  const std::size_t space = fields.find(' ');
  // Exactly one space is accepted, so a lone "100000" gives no quota.
  if (space == std::string_view::npos || fields.find(' ', space + 1) != std::string_view::npos ||
      fields.substr(0, space) == "max") {
    return std::nullopt;
  }
  // A line feed at the end of the file stays in the second field, where parseCount strips it.
  return cpusOf(parseCount(fields.substr(0, space)), parseCount(fields.substr(space + 1)));
}

std::optional<unsigned> tightestAlong(const std::vector<std::string>& directories, bool v2,
                                      const ReadText& read) {
  std::optional<unsigned> tightest;
  for (const std::string& directory : directories) {
    std::optional<unsigned> quota = v2 ? v2Quota(directory, read) : v1Quota(directory, read);
    // A directory without a quota is passed over rather than ending the search, since an ancestor
    // may still set one.
    if (quota && (!tightest || *quota < *tightest)) tightest = quota;
  }
  return tightest;
}

unsigned affinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // 0 stands for an unknown mask, which usableCpuCount leaves out of the comparison.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace

std::optional<unsigned> cgroupCpuQuota(std::string_view procSelfCgroup,
                                       std::string_view procSelfMountinfo, const ReadText& read) {
  const CgroupDirectories cgroup = cgroupDirectories(procSelfCgroup, procSelfMountinfo, "cpu");
  if (cgroup.Directories.empty()) return std::nullopt;
  return tightestAlong(cgroup.Directories, cgroup.V2, read);
}

unsigned usableCpuCount(unsigned affinityCpus, std::optional<unsigned> quotaCpus) {
  unsigned cpus = affinityCpus;
  // With an unknown mask the quota alone decides: 0 and 3 give 3. A quota of 0 wins over 4 here,
  // and the max below lifts it to 1.
  if (quotaCpus && (cpus == 0 || *quotaCpus < cpus)) cpus = *quotaCpus;
  return std::max(1u, cpus);
}

unsigned usableCpuCount() {
  const std::optional<std::string> cgroup = readWholeFile("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = readWholeFile("/proc/self/mountinfo");
  std::optional<unsigned> quota;
  if (cgroup && mountinfo) quota = cgroupCpuQuota(*cgroup, *mountinfo, readWholeFile);
  return usableCpuCount(affinityCpuCount(), quota);
}

}  // namespace lumaro

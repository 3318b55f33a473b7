// How much memory the process may use: its cgroup's limit, or the machine's
// memory, and the budget the service makes of it.
#include "lumaro/memory_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "lumaro/cgroup_dirs.h"
#include "lumaro/limits.h"

namespace lumaro {
namespace {

constexpr std::string_view v1LimitFile = "memory.limit_in_bytes";
constexpr std::string_view v2LimitFile = "memory.max";

}  // namespace

std::vector<std::string> memoryLimitFiles(std::string_view procSelfCgroup,
                                          std::string_view procSelfMountinfo) {
  // The directories come back with the process's own cgroup first, and the loop keeps that order.
  // One V2 flag picks the file name for them all, as the limits are read from a single hierarchy.
  CgroupDirectories cgroup = cgroupDirectories(procSelfCgroup, procSelfMountinfo, "memory");
  std::vector<std::string> files;
  for (const std::string& directory : cgroup.Directories) {
    files.push_back(directory + "/" + std::string(cgroup.V2 ? v2LimitFile : v1LimitFile));
  }
  return files;
}

std::optional<std::uint64_t> parseLimitValue(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must reach the end of the text: "12k" stops at the k and is rejected. A count too
  // large for 64 bits comes back as an error, not as a clamped value.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> tightestLimit(const std::vector<std::optional<std::uint64_t>>& limits,
                                           std::uint64_t physicalBytes) {
  // With the machine's size unknown, only v1's "unlimited" is told apart.
  const std::uint64_t noLimit = physicalBytes != 0 ? physicalBytes : std::uint64_t{1} << 62;
  std::optional<std::uint64_t> tightest;
  for (const auto& limit : limits) {
    // A limit equal to physical memory bounds nothing either. With the size unknown, v1's
    // 9223372036854771712 is above 2^62 and is skipped, while 2 GiB still counts.
    if (!limit || *limit >= noLimit) continue;
    if (!tightest || *limit < *tightest) tightest = limit;
  }
  return tightest;
}

std::uint64_t reserveBytesFor(std::uint64_t descriptors) {
  return limits::reserveBaseBytes + descriptors * limits::unchargedPerConnectionBytes;
}

std::uint64_t budgetBytesFor(std::optional<std::uint64_t> cgroupLimit, std::uint64_t physicalBytes,
                             std::uint64_t descriptors) {
  if (cgroupLimit) {
    const std::uint64_t reserve = reserveBytesFor(descriptors);
    // The subtraction is unsigned, so a reserve above the limit would wrap to a huge room without
    // this check.
    const std::uint64_t room = *cgroupLimit > reserve ? *cgroupLimit - reserve : 0;
    // Dividing first keeps the product from overflowing. For 256 MiB and 1,024 descriptors the
    // reserve is 96 MiB, the room 160 MiB and the budget 120 MiB. With 4,096 descriptors the
    // reserve exceeds the limit, and the minimum share of 64 MiB is used.
    return std::max(room / limits::cgroupBudgetDenominator * limits::cgroupBudgetNumerator,
                    *cgroupLimit / limits::minimumBudgetDivisor);
  }
  if (physicalBytes == 0) return limits::fallbackBudgetBytes;
  return physicalBytes / limits::physicalBudgetDivisor;
}

std::optional<std::uint64_t> descriptorsMemoryAllows(std::optional<std::uint64_t> cgroupLimit) {
  if (!cgroupLimit) return std::nullopt;
  // Uses the same minimum share as budgetBytesFor, so the two stay in step. For 256 MiB, 64 + 32
  // MiB are kept, and the other 160 MiB carry 2,560 descriptors of 64 KiB.
  const std::uint64_t kept = *cgroupLimit / limits::minimumBudgetDivisor + limits::reserveBaseBytes;
  const std::uint64_t room = *cgroupLimit > kept ? *cgroupLimit - kept : 0;
  return std::max<std::uint64_t>(room / limits::unchargedPerConnectionBytes,
                                 limits::minimumDescriptors);
}

std::uint64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the casts below would turn into an enormous size.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::optional<std::uint64_t> cgroupMemoryLimit() {
  std::optional<std::string> cgroup = readWholeFile("/proc/self/cgroup");
  std::optional<std::string> mountinfo = readWholeFile("/proc/self/mountinfo");
  // Both texts are needed: one names the cgroup, the other says where it is mounted.
  if (!cgroup || !mountinfo) return std::nullopt;
  std::vector<std::optional<std::uint64_t>> limits;
  for (const std::string& file : memoryLimitFiles(*cgroup, *mountinfo)) {
    // A file that cannot be read (v2's root has none) sets no limit.
    std::optional<std::string> text = readWholeFile(file);
    limits.push_back(text ? parseLimitValue(*text) : std::nullopt);
  }
  return tightestLimit(limits, physicalMemoryBytes());
}

std::uint64_t descriptorLimit() {
  rlimit limit{};
  // Only the soft limit is read. The 0 for an unlimited one makes the reserve its base part alone.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t defaultMemoryBudgetBytes() {
  return budgetBytesFor(cgroupMemoryLimit(), physicalMemoryBytes(), descriptorLimit());
}

}  // namespace lumaro

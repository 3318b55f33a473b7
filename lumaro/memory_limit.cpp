// How much memory the process may use: its cgroup's limit, or the machine's
// memory, and the budget the service makes of it.
#include "lumaro/memory_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

constexpr std::string_view v1LimitFile = "memory.limit_in_bytes";
constexpr std::string_view v2LimitFile = "memory.max";

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool contains(std::string_view list, std::string_view item) {
  for (std::string_view part : split(list, ',')) {
    if (part == item) return true;
  }
  return false;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescapeOctal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// One line of /proc/self/cgroup: "hierarchy-ID:controller-list:cgroup-path".
struct CgroupLine {
  std::string_view hierarchy;
  std::string_view controllers;
  std::string_view path;
};

std::vector<CgroupLine> parseCgroupLines(std::string_view text) {
  std::vector<CgroupLine> lines;
  for (std::string_view line : split(text, '\n')) {
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    lines.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                     line.substr(second + 1)});
  }
  return lines;
}

// The part of a mountinfo line that places a cgroup hierarchy.
struct CgroupMount {
  std::string root;        // the hierarchy's directory shown at mountPoint
  std::string mountPoint;  // where it is mounted
  bool v2 = false;
  bool memory = false;  // a v1 mount that carries the memory controller
};

std::vector<CgroupMount> parseCgroupMounts(std::string_view text) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : split(text, '\n')) {
    // "ID parent major:minor root mount-point options [optional...] - type source super-options"
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
    std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    CgroupMount mount;
    if (tail[0] == "cgroup2") {
      mount.v2 = true;
    } else if (tail[0] == "cgroup") {
      mount.memory = contains(tail[2], "memory");
      if (!mount.memory) continue;
    } else {
      continue;
    }
    mount.root = unescapeOctal(head[3]);
    mount.mountPoint = unescapeOctal(head[4]);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// The files named file in the directory of cgroupPath under mount and in each
// of its ancestors up to the mount's root; empty when the path lies outside.
std::vector<std::string> limitFilesAlong(const CgroupMount& mount, std::string_view cgroupPath,
                                         std::string_view file) {
  std::string_view root = mount.root;
  if (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::string_view below;
  if (root == "/") {
    below = cgroupPath;
  } else if (cgroupPath == root) {
    below = "";
  } else if (cgroupPath.size() > root.size() && cgroupPath.substr(0, root.size()) == root &&
             cgroupPath[root.size()] == '/') {
    below = cgroupPath.substr(root.size());
  } else {
    return {};
  }
  std::string base = mount.mountPoint;
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<std::string> files;
  std::string relative(below);
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  while (true) {
    files.push_back(base + relative + "/" + std::string(file));
    if (relative.empty()) return files;
    relative.erase(relative.rfind('/'));
  }
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

std::vector<std::string> memoryLimitFiles(std::string_view procSelfCgroup,
                                          std::string_view procSelfMountinfo) {
  std::vector<CgroupLine> lines = parseCgroupLines(procSelfCgroup);
  std::vector<CgroupMount> mounts = parseCgroupMounts(procSelfMountinfo);
  for (const CgroupLine& line : lines) {
    if (line.hierarchy == "0" || !contains(line.controllers, "memory")) continue;
    for (const CgroupMount& mount : mounts) {
      if (!mount.memory) continue;
      std::vector<std::string> files = limitFilesAlong(mount, line.path, v1LimitFile);
      if (!files.empty()) return files;
    }
  }
  for (const CgroupLine& line : lines) {
    if (line.hierarchy != "0" || !line.controllers.empty()) continue;
    for (const CgroupMount& mount : mounts) {
      if (!mount.v2) continue;
      std::vector<std::string> files = limitFilesAlong(mount, line.path, v2LimitFile);
      if (!files.empty()) return files;
    }
  }
  return {};
}

std::optional<std::uint64_t> parseLimitValue(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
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
    const std::uint64_t room = *cgroupLimit > reserve ? *cgroupLimit - reserve : 0;
    return std::max(room / limits::cgroupBudgetDenominator * limits::cgroupBudgetNumerator,
                    *cgroupLimit / limits::minimumBudgetDivisor);
  }
  if (physicalBytes == 0) return limits::fallbackBudgetBytes;
  return physicalBytes / limits::physicalBudgetDivisor;
}

std::optional<std::uint64_t> descriptorsMemoryAllows(std::optional<std::uint64_t> cgroupLimit) {
  if (!cgroupLimit) return std::nullopt;
  const std::uint64_t kept = *cgroupLimit / limits::minimumBudgetDivisor + limits::reserveBaseBytes;
  const std::uint64_t room = *cgroupLimit > kept ? *cgroupLimit - kept : 0;
  return std::max<std::uint64_t>(room / limits::unchargedPerConnectionBytes,
                                 limits::minimumDescriptors);
}

std::uint64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::optional<std::uint64_t> cgroupMemoryLimit() {
  std::optional<std::string> cgroup = readFile("/proc/self/cgroup");
  std::optional<std::string> mountinfo = readFile("/proc/self/mountinfo");
  if (!cgroup || !mountinfo) return std::nullopt;
  std::vector<std::optional<std::uint64_t>> limits;
  for (const std::string& file : memoryLimitFiles(*cgroup, *mountinfo)) {
    // A file that cannot be read (v2's root has none) sets no limit.
    std::optional<std::string> text = readFile(file);
    limits.push_back(text ? parseLimitValue(*text) : std::nullopt);
  }
  return tightestLimit(limits, physicalMemoryBytes());
}

std::uint64_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t defaultMemoryBudgetBytes() {
  return budgetBytesFor(cgroupMemoryLimit(), physicalMemoryBytes(), descriptorLimit());
}

}  // namespace lumaro

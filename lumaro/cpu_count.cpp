// How many CPUs this process may use: its affinity mask, capped by its
// cgroup's CPU quota.
#include "lumaro/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace lumaro {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool listHas(std::string_view list, std::string_view item) {
  const std::vector<std::string_view> parts = split(list, ',');
  return std::find(parts.begin(), parts.end(), item) != parts.end();
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescapeOctal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '\\' && i + 3 < text.size() &&
                        std::all_of(text.begin() + i + 1, text.begin() + i + 4,
                                    [](char c) { return c >= '0' && c <= '7'; });
    if (escape) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Where one hierarchy that carries the cpu controller is mounted.
struct CpuMount {
  std::string root;        // the hierarchy's directory shown at mountPoint
  std::string mountPoint;  // where it is mounted
  bool v2 = false;
};

std::vector<CpuMount> parseCpuMounts(std::string_view mountinfo) {
  std::vector<CpuMount> mounts;
  for (std::string_view line : split(mountinfo, '\n')) {
    // "ID parent major:minor root mount-point options [optional...] - type source super-options"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const bool v2 = tail[0] == "cgroup2";
    if (!v2 && !(tail[0] == "cgroup" && listHas(tail[2], "cpu"))) continue;
    mounts.push_back({unescapeOctal(head[3]), unescapeOctal(head[4]), v2});
  }
  return mounts;
}

// The directories of cgroupPath under mount and of each ancestor up to the
// mount's root, own first; empty when the path lies outside the mount.
std::vector<std::string> directoriesAlong(const CpuMount& mount, std::string_view cgroupPath) {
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
  std::string relative(below);
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  std::vector<std::string> directories;
  while (true) {
    directories.push_back(base + relative);
    if (relative.empty()) return directories;
    relative.erase(relative.rfind('/'));
  }
}

// A whole number with nothing around it but a trailing line feed or spaces.
std::optional<std::int64_t> parseCount(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// quota over period in whole CPUs, rounded up; nothing when either is not a
// positive count (v1's -1 is "no quota").
std::optional<unsigned> cpusOf(std::optional<std::int64_t> quota,
                               std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const std::int64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::min<std::int64_t>(cpus, 1 << 20));
}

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
  const std::vector<std::string_view> fields = split(*text, ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return cpusOf(parseCount(fields[0]), parseCount(fields[1]));
}

std::optional<unsigned> tightestAlong(const std::vector<std::string>& directories, bool v2,
                                      const ReadText& read) {
  std::optional<unsigned> tightest;
  for (const std::string& directory : directories) {
    std::optional<unsigned> quota = v2 ? v2Quota(directory, read) : v1Quota(directory, read);
    if (quota && (!tightest || *quota < *tightest)) tightest = quota;
  }
  return tightest;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

unsigned affinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace

std::optional<unsigned> cgroupCpuQuota(std::string_view procSelfCgroup,
                                       std::string_view procSelfMountinfo, const ReadText& read) {
  const std::vector<CpuMount> mounts = parseCpuMounts(procSelfMountinfo);
  // "hierarchy-ID:controller-list:cgroup-path", v1 lines first.
  for (bool v2 : {false, true}) {
    for (std::string_view line : split(procSelfCgroup, '\n')) {
      const std::size_t first = line.find(':');
      if (first == std::string_view::npos) continue;
      const std::size_t second = line.find(':', first + 1);
      if (second == std::string_view::npos) continue;
      const std::string_view controllers = line.substr(first + 1, second - first - 1);
      const bool lineIsV2 = line.substr(0, first) == "0" && controllers.empty();
      if (lineIsV2 != v2 || (!v2 && !listHas(controllers, "cpu"))) continue;
      for (const CpuMount& mount : mounts) {
        if (mount.v2 != v2) continue;
        const std::vector<std::string> directories =
            directoriesAlong(mount, line.substr(second + 1));
        if (!directories.empty()) return tightestAlong(directories, v2, read);
      }
    }
  }
  return std::nullopt;
}

unsigned usableCpuCount(unsigned affinityCpus, std::optional<unsigned> quotaCpus) {
  unsigned cpus = affinityCpus;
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

// Where this process's cgroup lives under one controller.
#include "lumaro/cgroup_dirs.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace lumaro {
namespace {

// Empty parts are kept, so empty text gives one empty part. The parts are views into text, which
// must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Compares whole items, so that "cpu" is not found in "cpuset,memory" as a substring search would.
bool contains(std::string_view list, std::string_view item) {
  const std::vector<std::string_view> parts = split(list, ',');
  return std::find(parts.begin(), parts.end(), item) != parts.end();
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescapeOctal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs three octal digits after the backslash; one without them is copied as it
    // stands.
    const bool escape = text[i] == '\\' && i + 3 < text.size() &&
                        std::all_of(text.begin() + i + 1, text.begin() + i + 4,
                                    [](char c) { return c >= '0' && c <= '7'; });
    if (escape) {
      // For example, \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
      continue;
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
  // The v2 line has the form "0::/path", while a v1 line carries a nonzero ID.
  bool v2() const { return hierarchy == "0" && controllers.empty(); }
};

std::vector<CgroupLine> parseCgroupLines(std::string_view text) {
  std::vector<CgroupLine> lines;
  for (std::string_view line : split(text, '\n')) {
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    // Skips lines without two colons, such as the empty part after the final newline. Later colons
    // stay in the path: "4:memory:/a:b" gives "/a:b".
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
};

// The v2 mounts and the v1 mounts that carry controller.
std::vector<CgroupMount> parseCgroupMounts(std::string_view text, std::string_view controller) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : split(text, '\n')) {
    // "ID parent major:minor root mount-point options [optional...] - type source super-options"
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
    std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const bool v2 = tail[0] == "cgroup2";
    // A v1 mount lists its controllers among its super options, as in "rw,cpu,cpuacct"; a v2 mount
    // names none there and is kept for any controller.
    if (!v2 && !(tail[0] == "cgroup" && contains(tail[2], controller))) continue;
    // Unescaped only after the split, since a decoded space would have cut the path in two.
    mounts.push_back({unescapeOctal(head[3]), unescapeOctal(head[4]), v2});
  }
  return mounts;
}

// The directories of cgroupPath under mount and of each ancestor up to the
// mount's root, own first; empty when the path lies outside the mount.
std::vector<std::string> directoriesAlong(const CgroupMount& mount, std::string_view cgroupPath) {
  std::string_view root = mount.root;
  if (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::string_view below;
  // Handled apart because the prefix test below wants a '/' right after the root, and "/a" has
  // none after "/".
  if (root == "/") {
    below = cgroupPath;
  } else if (cgroupPath == root) {
    below = "";
  } else if (cgroupPath.size() > root.size() && cgroupPath.substr(0, root.size()) == root &&
             cgroupPath[root.size()] == '/') {
    // The '/' required after the root keeps "/a" from matching "/ab"; it stays at the front of
    // below, ready to be joined to the mount point.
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
    // With base "/sys/fs/cgroup" and relative "/a/b", this yields "/sys/fs/cgroup/a/b", then
    // "/sys/fs/cgroup/a", then "/sys/fs/cgroup".
    directories.push_back(base + relative);
    if (relative.empty()) return directories;
    // Relies on relative starting with '/', as cgroup paths do: the last cut is then at 0 and
    // leaves it empty, which ends the loop.
    relative.erase(relative.rfind('/'));
  }
}

}  // namespace

CgroupDirectories cgroupDirectories(std::string_view procSelfCgroup,
                                    std::string_view procSelfMountinfo,
                                    std::string_view controller) {
  const std::vector<CgroupLine> lines = parseCgroupLines(procSelfCgroup);
  const std::vector<CgroupMount> mounts = parseCgroupMounts(procSelfMountinfo, controller);
  // All v1 lines are tried before v2, so v2 is also the fallback when a matching v1 line has no
  // mount that shows its path.
  for (bool v2 : {false, true}) {
    for (const CgroupLine& line : lines) {
      if (line.v2() != v2 || (!v2 && !contains(line.controllers, controller))) continue;
      for (const CgroupMount& mount : mounts) {
        if (mount.v2 != v2) continue;
        std::vector<std::string> directories = directoriesAlong(mount, line.path);
        // The first mount that shows the path wins; one whose root lies elsewhere gives an empty
        // list and the search goes on.
        if (!directories.empty()) return {std::move(directories), v2};
      }
    }
  }
  return {};
}

// Streams to the end rather than asking for the size first, as files under /proc report a size of
// 0. An empty file gives an empty string, not nullopt.
std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace lumaro

// Where this process's cgroup lives under one controller, read from
// /proc/self/cgroup and /proc/self/mountinfo: the memory limit and the CPU
// quota are both read from files there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro {

struct CgroupDirectories {
  // The process's own cgroup directory first, then each ancestor up to the
  // root of the mount (a parent's limit bounds its children too).
  std::vector<std::string> Directories;
  bool V2 = false;  // a cgroup v2 hierarchy, else v1
};

// From the texts of /proc/self/cgroup and /proc/self/mountinfo: the v1
// hierarchy that carries controller ("memory", "cpu"), else the v2 one, as a
// hybrid system places controllers in v1. Directories is empty when no
// mount shows the process's cgroup.
CgroupDirectories cgroupDirectories(std::string_view procSelfCgroup,
                                    std::string_view procSelfMountinfo,
                                    std::string_view controller);

// A whole file; nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace lumaro

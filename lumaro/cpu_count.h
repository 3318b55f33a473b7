// How many CPUs this process may use: its affinity mask, capped by its
// cgroup's CPU quota. Every pool of threads is sized from it, so that a
// container given two CPUs on a large host runs two I/O threads, not one per
// core of the host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro {

// Reads a whole file; nothing when it cannot be read.
using ReadText = std::function<std::optional<std::string>(const std::string& path)>;

// The CPU quota of this process's cgroup, in whole CPUs rounded up: the
// tightest of its own cgroup and each ancestor up to the root of the mount (a
// parent's quota bounds its children too). v1: cpu.cfs_quota_us over
// cpu.cfs_period_us of the cpu controller's cgroup, -1 meaning none; v2:
// cpu.max, "max" meaning none. The v1 controller is preferred, as a hybrid
// system places the cpu controller there. procSelfCgroup and
// procSelfMountinfo are the texts of /proc/self/cgroup and
// /proc/self/mountinfo; the quota files are read through read. Nothing when
// no quota is set or none can be read.
std::optional<unsigned> cgroupCpuQuota(std::string_view procSelfCgroup,
                                       std::string_view procSelfMountinfo, const ReadText& read);

// The CPUs a process may use with this many in its affinity mask (0:
// unknown) and this quota: the smaller, at least 1.
unsigned usableCpuCount(unsigned affinityCpus, std::optional<unsigned> quotaCpus);

// The CPUs this process may use now, read from sched_getaffinity and the
// cgroup files.
unsigned usableCpuCount();

}  // namespace lumaro

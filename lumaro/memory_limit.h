// How much memory the process may use: its cgroup's limit, or the machine's
// memory, and the budget the service makes of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro {

// The files that hold the memory limits bounding this process, read from the
// texts of /proc/self/cgroup and /proc/self/mountinfo: memory.limit_in_bytes
// of the v1 memory controller's cgroup, or memory.max of the v2 cgroup, for
// the process's own cgroup first and then each ancestor up to the root of
// the mount (a parent's limit bounds its children too). The v1 controller is
// preferred, as a hybrid system places the memory controller there. Empty
// when no mount shows the process's cgroup.
std::vector<std::string> memoryLimitFiles(std::string_view procSelfCgroup,
                                          std::string_view procSelfMountinfo);

// The value of one such file: a byte count, or nothing for "max" (v2's "no
// limit") and for text that is not a plain count.
std::optional<std::uint64_t> parseLimitValue(std::string_view text);

// The tightest of the limits read, or nothing when none is below physical
// memory: v1 says "unlimited" with a huge count such as 9223372036854771712.
std::optional<std::uint64_t> tightestLimit(const std::vector<std::optional<std::uint64_t>>& limits,
                                           std::uint64_t physicalBytes);

// What a cgroup limit keeps beside the budget for what is never charged,
// when as many connections as descriptors may be open (lumaro/limits.h).
std::uint64_t reserveBytesFor(std::uint64_t descriptors);

// The budget for a process with this cgroup limit (none: no limit) on a
// machine with this much memory (0: unknown) that may open this many
// descriptors: in a cgroup, a share of what its reserve leaves, and never
// less than a minimum share of the limit; else a share of the machine.
// Shares in lumaro/limits.h.
std::uint64_t budgetBytesFor(std::optional<std::uint64_t> cgroupLimit, std::uint64_t physicalBytes,
                             std::uint64_t descriptors = 0);

// How many descriptors a process with this cgroup limit may hold open: as
// many as the reserve can carry beside the budget's minimum share of the
// limit, and never fewer than limits::minimumDescriptors. Nothing without
// a limit. Connections beyond it would hold memory that nothing charges,
// and a flood of them would end the process, so the service keeps its soft
// descriptor limit to it and sheds idle connections there instead.
std::optional<std::uint64_t> descriptorsMemoryAllows(std::optional<std::uint64_t> cgroupLimit);

// The process's soft limit on descriptors, 0 when unlimited or unknown.
std::uint64_t descriptorLimit();

// The machine's memory, 0 when it cannot be read.
std::uint64_t physicalMemoryBytes();

// This process's cgroup memory limit as the files above give it now, or
// nothing when none is set or none can be read.
std::optional<std::uint64_t> cgroupMemoryLimit();

// The budget the service uses: budgetBytesFor the limits read now.
std::uint64_t defaultMemoryBudgetBytes();

}  // namespace lumaro

// The usual process_ metrics, read from /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumaro {

struct ProcessStats {
  double CpuSeconds = 0;
  std::uint64_t ResidentBytes = 0;
  std::uint64_t OpenFds = 0;
  std::uint64_t MaxFds = 0;
  double StartTimeSeconds = 0;
};

// The fields of /proc/self/stat that matter here, in clock ticks and pages.
struct ProcStat {
  std::uint64_t UserTicks = 0;
  std::uint64_t SystemTicks = 0;
  std::uint64_t StartTicks = 0;  // since boot
  std::uint64_t ResidentPages = 0;
};

// Parses the text of /proc/PID/stat; the command name in parentheses may
// hold spaces and parentheses itself.
std::optional<ProcStat> parseProcStat(std::string_view text);

// The boot time ("btime") from the text of /proc/stat.
std::optional<std::uint64_t> parseBootTime(std::string_view text);

// This process now; a figure that cannot be read stays 0.
ProcessStats readProcessStats();

}  // namespace lumaro

#include "lumaro/observe/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace lumaro {
namespace {

std::string readWhole(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint64_t countEntries(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The descriptor that reads the directory is one of them.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Field 3 (state) follows the name; fields are counted from 1.
  std::string_view rest = text.substr(close + 1);
  std::uint64_t fields[25] = {};
  int field = 2;
  while (!rest.empty() && field < 24) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    ++field;
    std::from_chars(rest.data(), rest.data() + end, fields[field]);
    rest.remove_prefix(end);
  }
  if (field < 24) return std::nullopt;
  return ProcStat{fields[14], fields[15], fields[22], fields[24]};
}

std::optional<std::uint64_t> parseBootTime(std::string_view text) {
  const std::size_t at = text.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(at + 7);
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc()) return std::nullopt;
  return seconds;
}

ProcessStats readProcessStats() {
  ProcessStats stats;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (std::optional<ProcStat> stat = parseProcStat(readWhole("/proc/self/stat"))) {
    if (ticks > 0) {
      stats.CpuSeconds = static_cast<double>(stat->UserTicks + stat->SystemTicks) / ticks;
      if (std::optional<std::uint64_t> boot = parseBootTime(readWhole("/proc/stat"))) {
        stats.StartTimeSeconds =
            static_cast<double>(*boot) + static_cast<double>(stat->StartTicks) / ticks;
      }
    }
    if (page > 0) stats.ResidentBytes = stat->ResidentPages * static_cast<std::uint64_t>(page);
  }
  stats.OpenFds = countEntries("/proc/self/fd");
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    stats.MaxFds = limit.rlim_cur;
  }
  return stats;
}

}  // namespace lumaro

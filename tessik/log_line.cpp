// Date-stamped log lines for standard error.
#include "tessik/log_line.h"

#include <cstdio>

namespace tessik {

std::string formatLogLine(const std::tm& local, std::string_view message) {
  char stamp[64];
  // The year is printed as a number rather than with strftime's %Y so that
  // odd clock values still give a well-formed line instead of an empty one.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Logger::log(std::string_view message) {
  sink_.write(formatLogLine(clock_.localNow(), message));
}

}  // namespace tessik

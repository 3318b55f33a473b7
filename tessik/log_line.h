// Date-stamped log lines for standard error.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "tessik/system_seams.h"

namespace tessik {

// "YYYY/MM/DD HH:MM:SS message", ended by a line feed unless message already
// ends with one.
std::string formatLogLine(const std::tm& local, std::string_view message);

// Stamps each message with the clock's local time and hands it to the sink as
// one write.
class Logger {
 public:
  Logger(Clock& clock, TextSink& sink) : clock_(clock), sink_(sink) {}
  void log(std::string_view message);

 private:
  Clock& clock_;
  TextSink& sink_;
};

}  // namespace tessik

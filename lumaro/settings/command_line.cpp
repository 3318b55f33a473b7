// lumaro's command line.
#include "lumaro/settings/command_line.h"

namespace lumaro {

// Arguments match whole and by case, so "--help=1" and an empty string both end in usage; the two
// size checks come before front() is read.
CommandLine readCommandLine(std::span<const char* const> arguments) {
  if (arguments.empty()) return CommandLine::serve;
  if (arguments.size() > 1) return CommandLine::usage;
  const std::string_view only = arguments.front();
  if (only == "--help") return CommandLine::help;
  if (only == "--version") return CommandLine::version;
  return CommandLine::usage;
}

}  // namespace lumaro

// lumaro's command line: everything is set by environment, so the only
// arguments are the two that answer a question and end.
#pragma once

#include <span>
#include <string_view>

namespace lumaro {

enum class CommandLine {
  serve,    // no argument
  help,     // --help: print helpText() and exit 0
  version,  // --version: print the version and exit 0
  usage,    // anything else: print usageLine() on standard error and exit 2
};

// What the arguments after the program's name ask for. Only one argument is
// understood at a time: "--help --version" is as wrong as "-p 9090".
CommandLine readCommandLine(std::span<const char* const> arguments);

// The one line that a wrong command line gets.
constexpr std::string_view usageLine =
    "usage: lumaro [--help | --version] (settings come from the environment)";

}  // namespace lumaro

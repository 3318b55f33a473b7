// Tests of the command line: the two questions it answers, and that nothing
// else is taken for one.
#include "lumaro/settings/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumaro {
namespace {

TEST(CommandLineTest, OnlyHelpOrVersionAloneIsUnderstood) {
  struct Case {
    std::vector<const char*> arguments;
    CommandLine expected;
  };
  const Case cases[] = {
      {{}, CommandLine::serve},
      {{"--help"}, CommandLine::help},
      {{"--version"}, CommandLine::version},
      {{"-x"}, CommandLine::usage},
      {{"-h"}, CommandLine::usage},
      {{"-p", "9090"}, CommandLine::usage},
      {{"--help", "--version"}, CommandLine::usage},
      {{"--help=1"}, CommandLine::usage},
      {{"--HELP"}, CommandLine::usage},
      {{"--"}, CommandLine::usage},
      {{""}, CommandLine::usage},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* argument : c.arguments) shown += std::string("'") + argument + "' ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(readCommandLine(c.arguments), c.expected);
  }
}

}  // namespace
}  // namespace lumaro

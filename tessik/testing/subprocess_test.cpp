// The test helper that runs programs must never leave one running: not when
// a test ends early, not when the child ignores SIGTERM, not when the test
// process itself dies.
#include "tessik/testing/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace tessik::testing {
namespace {

using namespace std::chrono_literals;

// Gone, or a zombie that only waits for its reaper: it runs no more either way.
bool hasEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, name, state;
  stat >> pidField >> name >> state;
  return !stat || state == "Z";
}

// Waits until pid has ended; bounded by a count, not by a clock.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (hasEnded(pid)) return true;
    ::usleep(10000);
  }
  return false;
}

Subprocess shell(const std::string& script) {
  return Subprocess("/bin/sh", {"-c", script}, "/", {});
}

TEST(Subprocess, CapturesOutputAndExitStatus) {
  Subprocess child = shell("echo one; echo two >&2; echo three; exit 3");
  EXPECT_EQ(child.readStdoutLine(), "one\n");
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(child.stdoutText(), "one\nthree\n");
  EXPECT_EQ(child.stderrText(), "two\n");
}

TEST(Subprocess, RunsInItsWorkDirWithExactlyItsEnvironment) {
  ASSERT_EQ(::setenv("SUBPROCESS_TEST_PARENT_ONLY", "leaked", 1), 0);
  Subprocess child("/bin/sh",
                   {"-c", "pwd; echo \"$ONLY\"; echo \"${SUBPROCESS_TEST_PARENT_ONLY-unset}\""},
                   "/tmp", {"ONLY=this"});
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stdoutText(), "/tmp\nthis\nunset\n");
  ::unsetenv("SUBPROCESS_TEST_PARENT_ONLY");
}

TEST(Subprocess, AProgramThatCannotStartThrows) {
  EXPECT_THROW(Subprocess("/nonexistent/program", {}, "/", {}), std::runtime_error);
  EXPECT_THROW(Subprocess("/bin/sh", {}, "/nonexistent/dir", {}), std::runtime_error);
}

TEST(Subprocess, ARunningChildIsKilledWhenTheObjectGoes) {
  pid_t pid = 0;
  {
    Subprocess child = shell("exec /bin/sleep 600");
    pid = child.pid();
  }
  // The destructor reaped it, so the pid names nothing any more.
  EXPECT_TRUE(hasEnded(pid));
}

TEST(Subprocess, StopKillsAChildThatIgnoresSigterm) {
  struct Case {
    const char* name;
    const char* script;
    int expected;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "echo ready; exec /bin/sleep 600", 128 + SIGTERM},
      // An ignored signal stays ignored across exec.
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec /bin/sleep 600", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    Subprocess child = shell(c.script);
    // Only once the shell has said so is its trap in place.
    ASSERT_EQ(child.readStdoutLine(), "ready\n") << c.name;
    EXPECT_EQ(child.stop(200ms), c.expected) << c.name;
    EXPECT_TRUE(hasEnded(child.pid())) << c.name;
  }
}

TEST(Subprocess, AChildDiesWithTheTestProcess) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // A stand-in for a test process that dies without unwinding, as one that
  // ctest kills at its time-out does.
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    Subprocess child = shell("exec /bin/sleep 600");
    const pid_t pid = child.pid();
    [[maybe_unused]] const ssize_t n = ::write(report[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t orphan = 0;
  const ssize_t n = ::read(report[0], &orphan, sizeof orphan);
  ::close(report[0]);
  int raw = 0;
  ASSERT_EQ(::waitpid(test, &raw, 0), test);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof orphan));
  EXPECT_TRUE(endsSoon(orphan));
  if (!hasEnded(orphan)) ::kill(orphan, SIGKILL);
}

TEST(RunForked, ReportsWhatTheChildSaidAndHowItEnded) {
  struct Case {
    const char* name;
    std::function<std::string()> body;
    int expectedStatus;
    std::string expectedReport;
  };
  const Case cases[] = {
      {"returns", [] { return std::string(100000, 'x') + "end"; }, 0,
       std::string(100000, 'x') + "end"},
      {"exits on its own", []() -> std::string { ::_exit(3); }, 3, ""},
      {"killed by a signal",
       []() -> std::string {
         ::raise(SIGTERM);
         return "not reached";
       },
       128 + SIGTERM, ""},
  };
  for (const Case& c : cases) {
    const ForkedRun run = runForked(c.body);
    EXPECT_EQ(run.Status, c.expectedStatus) << c.name;
    EXPECT_EQ(run.Report, c.expectedReport) << c.name;
  }
}

}  // namespace
}  // namespace tessik::testing

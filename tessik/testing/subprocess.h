// Runs a program for tests: with a chosen working directory and environment,
// its output captured through pipes, and never outliving the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tessik::testing {

// The child is killed when the object goes, on every path out of a test, and
// also when the test process itself dies (a crash, or ctest's time-out), so no
// child is left behind holding a port or a file.
class Subprocess {
 public:
  // Starts program with no arguments but args, in workDir, with exactly env
  // ("NAME=value" entries) as its environment. Throws std::runtime_error when
  // the program cannot be started.
  Subprocess(const std::string& program, const std::vector<std::string>& args,
             const std::string& workDir, const std::vector<std::string>& env);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Reads standard output up to and including the next line feed ("" at end).
  std::string readStdoutLine();
  // Reads standard error until it holds count line feeds or ends; returns
  // all read so far.
  std::string readStderrLines(size_t count);
  // Sends a signal to the child.
  void signal(int number);
  // Asks the child to end with SIGTERM and kills it if it has not ended
  // within grace; then as wait().
  int stop(std::chrono::milliseconds grace);
  // Reads both streams to their end and waits; returns the exit status, or
  // 128 + signal for a child killed by a signal.
  int wait();

  pid_t pid() const { return pid_; }
  const std::string& stdoutText() const { return out_; }
  const std::string& stderrText() const { return err_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  size_t outLineStart_ = 0;
  int status_ = -1;
};

// How a forked child ended and what it reported.
struct ForkedRun {
  // The exit status, or 128 + signal for a child killed by a signal.
  int Status = -1;
  std::string Report;
};

// Runs body in a forked child of the test process and waits for it to end:
// for tests that change what belongs to the whole process (resource limits,
// signal handlers, mount namespaces) without changing the test process. The
// child reports what body returns and exits 0, unless body ends it first.
// body must not use test assertions: they would not reach the test.
ForkedRun runForked(const std::function<std::string()>& body);

}  // namespace tessik::testing

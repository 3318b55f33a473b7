// Runs a program for tests: with a chosen working directory and environment,
// its output captured through pipes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessik::testing {

class Subprocess {
 public:
  // Starts program with no arguments but args, in workDir, with exactly env
  // ("NAME=value" entries) as its environment.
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
  // Reads both streams to their end and waits; returns the exit status, or
  // 128 + signal for a child killed by a signal.
  int wait();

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

}  // namespace tessik::testing

// Runs a program for tests with its output captured through pipes.
#include "tessik/testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace tessik::testing {
namespace {

// Reads what is available from fd into text; false at end of stream.
bool readSome(int fd, std::string& text) {
  char chunk[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Waits up to timeoutMs (-1: for ever) until one of the open fds is readable
// and reads it; closes fds at end. Returns false when both are closed.
bool pump(int& outFd, std::string& out, int& errFd, std::string& err, int timeoutMs = -1) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  if (outFd < 0 && errFd < 0) return false;
  if (::poll(fds, 2, timeoutMs) < 0) return errno == EINTR;
  if (fds[0].revents != 0 && !readSome(outFd, out)) {
    ::close(outFd);
    outFd = -1;
  }
  if (fds[1].revents != 0 && !readSome(errFd, err)) {
    ::close(errFd);
    errFd = -1;
  }
  return true;
}

// The exit status, or 128 + the signal for a child killed by one, as a shell says.
int exitStatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

void closeBoth(int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

// In the child between fork and exec: only async-signal-safe calls. Reports
// errno through report when the program cannot be started.
[[noreturn]] void startChild(pid_t parent, int outFd, int errFd, int report, const char* workDir,
                             const char* program, char* const* argv, char* const* envp) {
  // The death signal follows the thread that forked, which is the test's
  // own; a parent already gone before the call would never send it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent &&
      ::dup2(outFd, STDOUT_FILENO) >= 0 && ::dup2(errFd, STDERR_FILENO) >= 0 &&
      ::chdir(workDir) == 0) {
    ::execve(program, argv, envp);
  }
  const int failure = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

}  // namespace

Subprocess::Subprocess(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workDir, const std::vector<std::string>& env) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2], reportPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    closeBoth(outPipe);
    throw std::runtime_error("pipe failed");
  }
  // Closed by a successful exec, so reading it gives the child's errno or
  // nothing at all.
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
    closeBoth(outPipe);
    closeBoth(errPipe);
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    startChild(parent, outPipe[1], errPipe[1], reportPipe[1], workDir.c_str(), program.c_str(),
               argv.data(), envp.data());
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(reportPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (pid_ < 0) {
    ::close(reportPipe[0]);
    throw std::runtime_error("fork failed for " + program);
  }
  int failure = 0;
  ssize_t n;
  while ((n = ::read(reportPipe[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(reportPipe[0]);
  if (n > 0) {
    wait();
    throw std::runtime_error("cannot start " + program + ": errno " + std::to_string(failure));
  }
}

Subprocess::~Subprocess() {
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

std::string Subprocess::readStdoutLine() {
  while (true) {
    const size_t end = out_.find('\n', outLineStart_);
    if (end != std::string::npos) {
      std::string line = out_.substr(outLineStart_, end + 1 - outLineStart_);
      outLineStart_ = end + 1;
      return line;
    }
    if (outFd_ < 0 || !pump(outFd_, out_, errFd_, err_)) return "";
  }
}

std::string Subprocess::readStderrLines(size_t count) {
  while (static_cast<size_t>(std::count(err_.begin(), err_.end(), '\n')) < count) {
    if (errFd_ < 0 || !pump(outFd_, out_, errFd_, err_)) break;
  }
  return err_;
}

void Subprocess::signal(int number) {
  if (status_ < 0) ::kill(pid_, number);
}

int Subprocess::stop(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  // The pipes are read meanwhile, so a child that writes on its way out is
  // not blocked by a full pipe.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = exitStatusOf(raw);
      break;
    }
    if (!pump(outFd_, out_, errFd_, err_, 10)) ::usleep(10000);
  }
  if (status_ < 0) signal(SIGKILL);
  return wait();
}

ForkedRun runForked(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    closeBoth(report);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(report[0]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    const std::string text = body();
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(126);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ForkedRun run;
  while (readSome(report[0], run.Report)) {
  }
  ::close(report[0]);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  run.Status = exitStatusOf(raw);
  return run;
}

int Subprocess::wait() {
  // The pipes are read to their end first: a child blocked on a full pipe
  // would never exit.
  while (pump(outFd_, out_, errFd_, err_)) {
  }
  if (status_ < 0) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = exitStatusOf(raw);
  }
  return status_;
}

}  // namespace tessik::testing

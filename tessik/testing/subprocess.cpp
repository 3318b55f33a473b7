// Runs a program for tests with its output captured through pipes.
#include "tessik/testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// Waits until one of the open fds is readable and reads it; closes fds at end.
// Returns false when both are closed.
bool pump(int& outFd, std::string& out, int& errFd, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  if (outFd < 0 && errFd < 0) return false;
  if (::poll(fds, 2, -1) < 0) return errno == EINTR;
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

}  // namespace

Subprocess::Subprocess(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workDir, const std::vector<std::string>& env) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  const int result =
      posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (result != 0) throw std::runtime_error("posix_spawn failed for " + program);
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

int Subprocess::wait() {
  if (status_ >= 0) return status_;
  while (pump(outFd_, out_, errFd_, err_)) {
  }
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

}  // namespace tessik::testing

// The lumaro binary as a child of a test: started with arguments, variables
// and a CPU of the test's choosing, its output kept in files, killed and
// reaped on every way out of a test. Header-only: LUMARO_BINARY is the test
// target's own definition.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaro/testing/http_client.h"

extern char** environ;

namespace lumaro::testing {

constexpr unsigned short servicePort = 8080;

// How a child is started: its arguments, variables added to the test's own
// environment, optionally the one CPU it may run on, and optionally a cgroup
// directory that it joins before lumaro starts.
struct Launch {
  std::vector<std::string> Arguments;
  std::vector<std::string> Environment;
  std::optional<int> Cpu;
  std::string Cgroup;
};

inline Launch withArguments(std::vector<std::string> arguments) {
  Launch launch;
  launch.Arguments = std::move(arguments);
  return launch;
}

inline Launch withEnvironment(std::vector<std::string> environment, std::optional<int> cpu = {}) {
  Launch launch;
  launch.Environment = std::move(environment);
  launch.Cpu = cpu;
  return launch;
}

// The CPUs the calling thread may run on.
inline std::vector<int> allowedCpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

// The binary running with stdout and stderr sent to files of its own. The
// child is killed and reaped on every way out of a test, a failed assertion
// included, so that it never keeps port 8080 from the next test. Its
// upstreams are fake ones on loopback, which it may reach only when allowed.
class Child {
 public:
  explicit Child(const std::string& tag, const Launch& launch = {})
      : outPath(::testing::TempDir() + "lumaro_" + tag + ".out"),
        errPath(::testing::TempDir() + "lumaro_" + tag + ".err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> arguments = {LUMARO_BINARY};
    if (!launch.Cgroup.empty()) {
      // A shell joins the cgroup and becomes lumaro, so that lumaro reads
      // its CPUs already inside.
      arguments = {"/bin/sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", launch.Cgroup,
                   LUMARO_BINARY};
    }
    arguments.insert(arguments.end(), launch.Arguments.begin(), launch.Arguments.end());
    std::vector<std::string> environment = {"LUMARO_ALLOW_LOOPBACK=1"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::string_view(*variable).starts_with("LUMARO_")) continue;
      environment.emplace_back(*variable);
    }
    environment.insert(environment.end(), launch.Environment.begin(), launch.Environment.end());
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    // The child inherits the mask of the thread that spawns it: this one's,
    // narrowed for the spawn alone.
    cpu_set_t original;
    CPU_ZERO(&original);
    sched_getaffinity(0, sizeof(original), &original);
    if (launch.Cpu) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(*launch.Cpu, &one);
      sched_setaffinity(0, sizeof(one), &one);
    }
    if (posix_spawn(&pid_, argv.front(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    if (launch.Cpu) sched_setaffinity(0, sizeof(original), &original);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // Waits for the child to end and returns its wait status; -1 when it was
  // never started or is already reaped.
  int reap() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  // Like reap(), but false without reaping while the child still runs.
  bool reapIfEnded(int& status) {
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  const std::string outPath;
  const std::string errPath;

 private:
  static std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
  }

  pid_t pid_ = -1;
};

inline std::string slurp(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// Waits (without a deadline of its own; ctest's time-out bounds it) until the
// port accepts connections. False when the child ended first: then the port
// belongs to some other process and the test would talk to a stranger.
inline bool waitUntilListening(Child& child, unsigned short port = servicePort) {
  int status = 0;
  while (!TestConnection(port).connected()) {
    if (child.reapIfEnded(status)) return false;
    ::usleep(10'000);
  }
  return !child.reapIfEnded(status);
}

// Checks that the child ended by itself with status 0 and printed nothing.
inline void expectQuietExitZero(Child& child) {
  int status = child.reap();
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(child.outPath), "");
  EXPECT_EQ(slurp(child.errPath), "");
}

// How a child that ends by itself ended.
struct Ended {
  int Status = -1;  // the wait status
  std::string Out;
  std::string Err;
};

inline Ended runToEnd(const std::string& tag, const Launch& launch) {
  Child child(tag, launch);
  Ended ended;
  ended.Status = child.reap();
  ended.Out = slurp(child.outPath);
  ended.Err = slurp(child.errPath);
  return ended;
}

inline bool exitedWith(const Ended& ended, int code) {
  return WIFEXITED(ended.Status) && WEXITSTATUS(ended.Status) == code;
}

// A loopback port that this test holds open, listening, for as long as it lives.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_ = 0;
};

// A loopback port that was free a moment ago.
inline unsigned short freePort() { return HeldPort().port(); }

}  // namespace lumaro::testing

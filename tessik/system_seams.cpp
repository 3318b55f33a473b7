// Real streams, clock, pauses and stop signals behind the seams of the crawl
// loop.
#include "tessik/system_seams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace tessik {
namespace {

constexpr int stopSignals[] = {SIGINT, SIGTERM};
constexpr size_t stopSignalCount = std::size(stopSignals);

// A signal handler may touch only lock-free atomics.
static_assert(std::atomic<int>::is_always_lock_free);

// The handler's state, process-wide like the handler itself.
std::atomic<int> caught{0};
// The write end of a pipe that the handler writes a byte into, so that a
// pause that begins just after the signal arrived still sees it.
std::atomic<int> wakeWriteFd{-1};
int wakeReadFd = -1;
std::atomic<bool> installed{false};
struct sigaction previousActions[stopSignalCount];
bool handled[stopSignalCount];

void onStopSignal(int number) {
  const int savedErrno = errno;
  int none = 0;
  caught.compare_exchange_strong(none, number);
  const char byte = 1;
  // The pipe does not block: when it is full, a pause wakes anyway.
  [[maybe_unused]] const ssize_t ignored = ::write(wakeWriteFd.load(), &byte, 1);
  errno = savedErrno;
}

// "pipe: too many open files", the system's words in lower case.
Error systemError(const char* call, int errorNumber) {
  std::string description = std::strerror(errorNumber);
  for (char& c : description) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Error(std::string(call) + ": " + description);
}

}  // namespace

void FdSink::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::tm LocalClock::localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

Result<std::unique_ptr<SignalStop>> SignalStop::install() {
  if (installed.exchange(true)) return Error("stop signals are caught already");
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    installed = false;
    return systemError("pipe", errno);
  }
  wakeReadFd = fds[0];
  wakeWriteFd = fds[1];
  caught = 0;
  // From here on the destructor undoes whatever was done.
  std::unique_ptr<SignalStop> stop(new SignalStop());
  for (size_t i = 0; i < stopSignalCount; ++i) {
    handled[i] = false;
    if (::sigaction(stopSignals[i], nullptr, &previousActions[i]) != 0) {
      return systemError("sigaction", errno);
    }
    if (previousActions[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int other : stopSignals) sigaddset(&action.sa_mask, other);
    // No SA_RESTART: a wait inside the page client returns at once, and
    // libcurl then asks whether to stop.
    action.sa_flags = 0;
    if (::sigaction(stopSignals[i], &action, nullptr) != 0) return systemError("sigaction", errno);
    handled[i] = true;
  }
  return stop;
}

SignalStop::~SignalStop() {
  for (size_t i = 0; i < stopSignalCount; ++i) {
    if (handled[i]) ::sigaction(stopSignals[i], &previousActions[i], nullptr);
  }
  ::close(wakeWriteFd.exchange(-1));
  ::close(wakeReadFd);
  wakeReadFd = -1;
  caught = 0;
  installed = false;
}

bool SignalStop::requested() const { return caught.load() != 0; }

int SignalStop::caughtSignal() const { return caught.load(); }

void SignalStop::pause(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!requested()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd wake{wakeReadFd, POLLIN, 0};
    // The byte is left in the pipe: a stop stays asked for, so every later
    // pause ends at once too.
    if (::poll(&wake, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX))) > 0) {
      return;
    }
  }
}

void SignalStop::endProcessIfCaught() {
  const int number = caught.load();
  if (number == 0) return;
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(number, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(number);
  // Not reached: both signals end a process by default.
  ::_exit(128 + number);
}

}  // namespace tessik

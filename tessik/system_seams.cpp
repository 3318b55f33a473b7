// Real streams, clock and sleeping behind the seams of the crawl loop.
#include "tessik/system_seams.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tessik {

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

void SleepingPauser::pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace tessik

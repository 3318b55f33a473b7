// Thread names and the conversion threads' lower priority.
#include "lumaro/thread_setup.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lumaro/limits.h"

namespace lumaro {

namespace {
// pthread_setname_np refuses names beyond this, the kernel's TASK_COMM_LEN
// less its terminating zero.
constexpr std::size_t maxThreadName = 15;
// The weakest priority a nice value can express.
constexpr int weakestNice = 19;
}  // namespace

void nameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, maxThreadName).c_str());
}

void lowerThisThreadPriority() {
  const auto tid = static_cast<id_t>(gettid());
  // -1 is a valid nice value as well as the error return.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return;
  setpriority(PRIO_PROCESS, tid, std::min(weakestNice, nice + limits::conversionNiceIncrement));
}

}  // namespace lumaro

// The benchmark's record of stage spans: one mutex-guarded list for the process.
#include "lumaro/convert/stage_timing.h"

#ifdef LUMARO_STAGE_TIMING

#include <mutex>
#include <utility>

namespace lumaro {
namespace {

std::mutex spansMutex;
std::vector<StageSpan> spans;

}  // namespace

void recordStage(const StageSpan& span) {
  std::lock_guard lock(spansMutex);
  spans.push_back(span);
}

std::vector<StageSpan> takeStageSpans() {
  std::lock_guard lock(spansMutex);
  return std::exchange(spans, {});
}

}  // namespace lumaro

#endif

// How fast an answer leaves: whether a client reads so slowly that the
// memory its answer holds should go to work that waits for it.
#include "lumaro/http/send_pace.h"

namespace lumaro {
namespace {

// Samples closer together than a sixteenth of the window are merged, so a
// fast answer keeps at most about sixteen of them.
constexpr int samplesPerWindow = 16;

}  // namespace

void SendPace::start(Clock::time_point now) {
  samples_.clear();
  samples_.push_back({now, 0});
}

void SendPace::moved(Clock::time_point now, std::uint64_t sent) {
  if (samples_.empty()) samples_.push_back({now, 0});
  if (samples_.size() > 1 && now - samples_[samples_.size() - 2].At < window_ / samplesPerWindow) {
    samples_.back() = {now, sent};
  } else {
    samples_.push_back({now, sent});
  }
  // Keep one sample at or before the window's start, to measure from.
  while (samples_.size() > 2 && samples_[1].At <= now - window_) samples_.pop_front();
}

bool SendPace::tooSlow(Clock::time_point now) const {
  if (samples_.empty() || now - samples_.front().At < window_) return false;
  // From the last sample at or before the window's start: what has moved
  // since, against what the floor asks for in that time.
  const Sample* from = &samples_.front();
  for (const Sample& sample : samples_) {
    if (sample.At > now - window_) break;
    from = &sample;
  }
  const std::uint64_t sent = samples_.back().Sent - from->Sent;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - from->At);
  return sent * 1000 < floor_ * static_cast<std::uint64_t>(elapsed.count());
}

}  // namespace lumaro

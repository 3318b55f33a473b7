// Optional timing of a conversion's stages for the benchmark; compiled out unless
// LUMARO_STAGE_TIMING is defined, so the service pays nothing for it.
#pragma once

#include <cstdint>

#ifdef LUMARO_STAGE_TIMING
#include <chrono>
#include <vector>
#endif

namespace lumaro {

enum class Stage : uint8_t {
  decode,            // the bitstream (and alpha plane) into the picture, on the caller
  colourConversion,  // picture rows into PNG sample bytes
  filtering,         // choosing and applying each row's filter
  deflate,           // compressing a band's filtered bytes
  bandJoin,          // a band's checksums and its end made joinable
  finalJoin,         // bands into one PNG, on the caller
  band,              // one band from start to end, on whichever thread ran it
};

#ifdef LUMARO_STAGE_TIMING

struct StageSpan {
  Stage Kind;
  int64_t StartNs;  // steady clock
  int64_t EndNs;
  int64_t ReadyNs = 0;  // band spans: when the band's rows were ready
};

inline int64_t stageClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A moment that a later span refers to, such as when a band's rows were ready.
class StageMark {
 public:
  StageMark() = default;
  static StageMark now() { return StageMark(stageClockNs()); }
  int64_t ns() const { return ns_; }

 private:
  explicit StageMark(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

// Appends a span; safe from any thread.
void recordStage(const StageSpan& span);
// The spans recorded since the last call, in no particular order.
std::vector<StageSpan> takeStageSpans();

// Records the span of its own lifetime.
class StageTimer {
 public:
  explicit StageTimer(Stage stage, StageMark ready = {})
      : stage_(stage), startNs_(stageClockNs()), readyNs_(ready.ns()) {}
  ~StageTimer() { recordStage({stage_, startNs_, stageClockNs(), readyNs_}); }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  Stage stage_;
  int64_t startNs_;
  int64_t readyNs_;
};

// Adds up many short intervals of one stage and records them as one span
// that starts at 0, so that per-row timing takes no lock per row.
class StageTotal {
 public:
  explicit StageTotal(Stage stage) : stage_(stage) {}
  ~StageTotal() { recordStage({stage_, 0, totalNs_}); }
  StageTotal(const StageTotal&) = delete;
  StageTotal& operator=(const StageTotal&) = delete;
  void begin() { beganNs_ = stageClockNs(); }
  void end() { totalNs_ += stageClockNs() - beganNs_; }

 private:
  Stage stage_;
  int64_t beganNs_ = 0;
  int64_t totalNs_ = 0;
};

#else

// Without stage timing every piece is empty, so nothing of it is left in
// the code that carries it.
struct StageMark {
  static StageMark now() { return {}; }
};

class StageTimer {
 public:
  explicit StageTimer(Stage, StageMark = {}) {}
};

class StageTotal {
 public:
  explicit StageTotal(Stage) {}
  void begin() {}
  void end() {}
};

#endif

}  // namespace lumaro

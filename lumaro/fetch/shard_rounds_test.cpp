// Which fetches each round of a shard picks.
#include "lumaro/fetch/shard_rounds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace lumaro {
namespace {

using namespace std::chrono_literals;

struct RoundCase {
  const char* what;
  bool abandoned;  // its signal is raised
  bool held;       // the service holds it back (a paused body)
  std::chrono::milliseconds silentFor;
  bool pickedAsAbandoned;
  bool pickedAsOverdue;  // the bound is one second
  bool pickedAsSilent;   // heard before now - 500 ms
};

TEST(ShardRounds, EachRoundPicksItsOwn) {
  const std::vector<RoundCase> cases = {
      {"fresh", false, false, 0ms, false, false, false},
      {"abandoned", true, false, 0ms, true, false, false},
      {"silent a while", false, false, 600ms, false, false, true},
      {"silent past the bound", false, false, 2s, false, true, true},
      {"held back, long silent", false, true, 2s, false, false, false},
  };
  const auto now = UpstreamClock::Clock::now();
  std::vector<std::unique_ptr<TransferRecord>> owned;
  std::vector<TransferRecord*> all;
  for (const RoundCase& c : cases) {
    auto record = std::make_unique<TransferRecord>(1s);
    record->clock = UpstreamClock(1s, now - c.silentFor);
    if (c.abandoned) record->abandoned = std::make_shared<std::atomic<bool>>(true);
    if (c.held) {
      // Only a body is held back, so its head came.
      record->clock.headComplete();
      record->clock.hold();
    }
    all.push_back(record.get());
    owned.push_back(std::move(record));
  }
  const auto picked = [](const auto& victims, const TransferRecord* record) {
    for (const auto& victim : victims) {
      if (victim.Record == record) return true;
    }
    return false;
  };
  const std::vector<RoundVictim> abandoned = abandonedAmong(all);
  const std::vector<RoundVictim> overdue = overdueAmong(all, now);
  const std::vector<HeardLast> silent = silentAmong(all, cases.size(), now - 500ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(picked(abandoned, all[i]), cases[i].pickedAsAbandoned);
    EXPECT_EQ(picked(overdue, all[i]), cases[i].pickedAsOverdue);
    bool isSilent = false;
    for (const HeardLast& heard : silent) isSilent = isSilent || heard.Fetch == all[i];
    EXPECT_EQ(isSilent, cases[i].pickedAsSilent);
  }
  // The longest silent first.
  ASSERT_EQ(silent.size(), 2u);
  EXPECT_EQ(silent.front().Fetch, all[3]);
}

}  // namespace
}  // namespace lumaro

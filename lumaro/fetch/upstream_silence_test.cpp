/*
 * Runs longestSilent over a table of last-heard times and checks which fetches it picks and in
 * what order.
 */
#include "lumaro/fetch/upstream_silence.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro {
namespace {

using namespace std::chrono_literals;

// The fetches are named by small integers cast to pointers.
const void* fetchNamed(std::uintptr_t n) { return reinterpret_cast<const void*>(n); }

TEST(LongestSilentTest, PicksTheLongestSilentBeforeTheCutoff) {
  const SilenceClock::time_point t0{};
  struct Case {
    std::string name;
    std::vector<int> heardAtSeconds;  // fetch i+1 last heard at t0 + this
    std::size_t count;
    int cutoffSeconds;
    // Fetch numbers, longest silent first. Times within a case stay distinct, since partial_sort
    // leaves equal ones in no set order.
    std::vector<std::uintptr_t> expected;
  };
  // With times 5, 1, 9, 10, 12 and cutoff 9, the last three are dropped, and count 5 shrinks to
  // the two left: fetch 2, then 1.
  const std::vector<Case> cases = {
      {"none at all", {}, 4, 10, {}},
      {"longest silent first", {5, 1, 3}, 3, 10, {2, 3, 1}},
      {"count bounds the pick", {5, 1, 3, 0}, 2, 10, {4, 2}},
      {"heard at or after the cutoff is spared", {5, 1, 9, 10, 12}, 5, 9, {2, 1}},
      {"all too recent", {9, 10}, 3, 9, {}},
      {"count zero", {1, 2}, 0, 10, {}},
  };
  for (const Case& c : cases) {
    std::vector<HeardLast> all;
    for (std::size_t i = 0; i < c.heardAtSeconds.size(); ++i) {
      // Numbering from 1 keeps every name apart from the null default of Fetch.
      all.push_back({t0 + std::chrono::seconds(c.heardAtSeconds[i]), fetchNamed(i + 1)});
    }
    std::vector<HeardLast> picked =
        longestSilent(all, c.count, t0 + std::chrono::seconds(c.cutoffSeconds));
    std::vector<std::uintptr_t> names;
    for (const HeardLast& fetch : picked) {
      names.push_back(reinterpret_cast<std::uintptr_t>(fetch.Fetch));
    }
    // Vector equality checks order and length too.
    EXPECT_EQ(names, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace lumaro

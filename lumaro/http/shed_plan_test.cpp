#include "lumaro/http/shed_plan.h"

#include <gtest/gtest.h>

#include <string>

namespace lumaro {
namespace {

using namespace std::chrono_literals;

const ShedClock::time_point now = ShedClock::time_point{} + 1000s;
constexpr ShedClock::duration spareAge = 1s;

// Times as seconds before now, the longest first as the threads report them.
std::vector<ShedClock::time_point> agesAgo(std::vector<int> seconds) {
  std::vector<ShedClock::time_point> times;
  for (int s : seconds) times.push_back(now - std::chrono::seconds(s));
  return times;
}

ShedSurvey survey(std::size_t departed, std::vector<int> idleAges, std::vector<int> silentAges) {
  return {departed, agesAgo(std::move(idleAges)), agesAgo(std::move(silentAges))};
}

TEST(PlanSheddingTest, TakesTheLongestWaitingAndSparesTheNewest) {
  struct Case {
    std::string name;
    std::vector<ShedSurvey> surveys;
    std::size_t need;
    std::vector<ShedOrder> expected;  // {abandon, close idle, cancel silent}
  };
  const std::vector<Case> cases = {
      {"nothing to take", {survey(0, {}, {}), survey(0, {}, {})}, 4, {{}, {}}},
      {"departed fetches go first", {survey(3, {50}, {50})}, 2, {{2, 0, 0}}},
      {"departed fill the need across threads",
       {survey(1, {50}, {}), survey(2, {}, {50})},
       3,
       {{1, 0, 0}, {2, 0, 0}}},
      // The flood of the attack: held fetches silent for long, the clients
      // that come and go idle for a moment between their requests.
      {"silent fetches before briefly idle clients",
       {survey(0, {0}, {40, 30, 20}), survey(0, {0}, {35})},
       3,
       {{0, 0, 2}, {0, 0, 1}}},
      {"a connection idle longer than any silence goes first",
       {survey(0, {90, 10}, {30})},
       2,
       {{0, 1, 1}}},
      {"a tie goes to the fetch", {survey(0, {30}, {30})}, 1, {{0, 0, 1}}},
      {"merged by age across threads",
       {survey(0, {60, 5}, {20}), survey(0, {50}, {55, 2})},
       4,
       {{0, 1, 1}, {0, 1, 1}}},
      {"the newest are never taken, even short",
       {survey(0, {0, 0}, {0}), survey(1, {}, {})},
       5,
       {{0, 0, 0}, {1, 0, 0}}},
      {"waited exactly the spare age is spared", {survey(0, {1, 1}, {2})}, 3, {{0, 0, 1}}},
      {"need bounds the round", {survey(2, {9, 8}, {7})}, 3, {{2, 1, 0}}},
      {"need zero takes nothing", {survey(2, {9}, {7})}, 0, {{}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planShedding(c.surveys, c.need, now, spareAge), c.expected) << c.name;
  }
}

TEST(AdmissionsAfterSheddingTest, TwoDescriptorsPerClientBelowTheThreshold) {
  struct Case {
    std::size_t inUse, threshold, expected;
  };
  for (const Case& c : std::vector<Case>{
           {0, 100, 50}, {99, 100, 0}, {98, 100, 1}, {100, 100, 0}, {250, 100, 0}, {37, 100, 31}}) {
    EXPECT_EQ(admissionsAfterShedding(c.inUse, c.threshold), c.expected)
        << c.inUse << " of " << c.threshold;
  }
}

}  // namespace
}  // namespace lumaro

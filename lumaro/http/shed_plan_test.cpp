/*
 * Checks the arithmetic of a shedding round with tables of cases: what is taken from the threads,
 * when a round begins and ends, and how many accepts follow it. No thread, socket or clock reading
 * takes part, since the functions are given the time and the counts as arguments. Times are
 * offsets from one constant now, so results compare exactly. The batch, interval and spare age of
 * a real round are read from limits, while the admission figures are written out and hold only
 * while a client costs two descriptors.
 */
#include "lumaro/http/shed_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;

// Well past the clock's epoch, because the round tests use a default time_point as the last
// round's begin and expect that to lie at least an interval back.
const ShedClock::time_point now = ShedClock::time_point{} + 1000s;
constexpr ShedClock::duration spareAge = 1s;

// Times as seconds before now, the longest first as the threads report them.
std::vector<ShedClock::time_point> agesAgo(std::vector<int> seconds) {
  // Nothing is sorted here: callers must list ages in descending order, because planShedding looks
  // only at the first entry not yet taken and goes no further in a list once that one is too
  // recent.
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
  // In the merge across threads, the ages compete as 60 (idle, first thread), 55 (silent, second),
  // 50 (idle, second) and 20 (silent, first). That fills the need of 4 and leaves 5 and 2, hence
  // one idle and one silent from each.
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
  // The division rounds down: 37 of 100 leaves 63, room for 31 clients. A count above the
  // threshold must give 0, as the unsigned subtraction would otherwise wrap to a huge number.
  for (const Case& c : std::vector<Case>{
           {0, 100, 50}, {99, 100, 0}, {98, 100, 1}, {100, 100, 0}, {250, 100, 0}, {37, 100, 31}}) {
    EXPECT_EQ(admissionsAfterShedding(c.inUse, c.threshold), c.expected)
        << c.inUse << " of " << c.threshold;
  }
}

TEST(RoundBeginsTest, RoundsBeginAtLeastTheIntervalApart) {
  const ShedClock::duration interval = limits::shedRoundInterval;
  struct Case {
    std::string name;
    ShedClock::time_point lastBegan;
    ShedClock::time_point expected;
  };
  // The case that waits compares now - interval / 4 + interval with now + interval * 3 / 4.
  // Duration division truncates, so the two agree only while the interval's tick count is
  // divisible by four.
  const std::vector<Case> cases = {
      {"the first round begins at once", ShedClock::time_point{}, now},
      {"long after the last, at once", now - 10s, now},
      {"exactly the interval after, at once", now - interval, now},
      {"too soon waits for the rest", now - interval / 4, now + interval * 3 / 4},
      {"just after the last waits the whole interval", now, now + interval},
  };
  for (const Case& c : cases) EXPECT_EQ(roundBegins(now, c.lastBegan), c.expected) << c.name;
}

TEST(OrderRoundTest, TakesOneBatchAndSparesTheNewest) {
  // Five more than a batch, so that the batch and not a lack of candidates ends the round: 2
  // departed, the fetch silent for 60 s, then idle connections for the rest.
  std::vector<int> manyIdle(limits::shedBatch + 5, 50);
  const RoundOrders round = orderRound({survey(2, manyIdle, {}), survey(0, {0}, {60})}, now);
  ASSERT_EQ(round.Orders.size(), 2u);
  const ShedOrder& first = round.Orders[0];
  const ShedOrder& second = round.Orders[1];
  EXPECT_EQ(first.Abandon + first.CloseIdle + first.CancelSilent + second.Abandon +
                second.CloseIdle + second.CancelSilent,
            limits::shedBatch);
  EXPECT_EQ(first.Abandon, 2u);
  EXPECT_EQ(second.CancelSilent, 1u) << "the longest silent goes before idle connections";
  EXPECT_EQ(second.CloseIdle, 0u) << "a connection idle for no time is spared";
  EXPECT_EQ(round.SpareAfter, now - limits::shedSpareAge);
}

TEST(EndRoundTest, AcceptsAgainAtOnceOnlyWithRoomForAClient) {
  struct Case {
    std::optional<std::size_t> inUse;
    std::size_t threshold;
    RoundEnd expected;
  };
  // An empty count differs from a count of 0: the first gives no admissions, the second all 50.
  const std::vector<Case> cases = {
      {0, 100, {50, AcceptMove::now}},
      {98, 100, {1, AcceptMove::now}},
      // One descriptor is not a client's two.
      {99, 100, {0, AcceptMove::later}},
      {100, 100, {0, AcceptMove::later}},
      {4000, 100, {0, AcceptMove::later}},
      // The count itself may be what found no descriptor.
      {std::nullopt, 100, {0, AcceptMove::later}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(endRound(c.inUse, c.threshold), c.expected)
        << (c.inUse ? std::to_string(*c.inUse) : "uncounted") << " of " << c.threshold;
  }
}

TEST(AcceptCountTest, TheReserveIsReachedByNumberOrByWhatTheLastRoundLeft) {
  // A step: after a round that left Admissions (or none yet), the socket
  // numbers accepted, and for each whether it reaches into the reserve.
  struct Case {
    std::string name;
    int threshold;
    std::optional<std::size_t> admissions;
    std::vector<int> fds;
    std::vector<bool> reaches;
  };
  const std::vector<Case> cases = {
      {"no limit, no reserve", 0, std::nullopt, {5, 100000}, {false, false}},
      {"before any round only the number counts",
       100,
       std::nullopt,
       {5, 99, 100, 150},
       {false, false, true, true}},
      {"a round's room is used up, low numbers or not", 100, 2, {5, 6, 7}, {false, false, true}},
      {"a number in the reserve takes no room", 100, 1, {120, 5, 6}, {true, false, true}},
      {"a round that left nothing", 100, 0, {3}, {true}},
  };
  for (const Case& c : cases) {
    AcceptCount count(c.threshold);
    // Leaving afterRound out is not the same as passing 0: without a round only the number
    // decides, while 0 makes the very next accept reach the reserve.
    if (c.admissions) count.afterRound(*c.admissions);
    for (std::size_t i = 0; i < c.fds.size(); ++i) {
      // The calls share one count, so their order matters. With room for 1, descriptor 120 is
      // refused by its number and uses nothing, 5 takes the room, and 6 finds none.
      EXPECT_EQ(count.reachesReserve(c.fds[i]), c.reaches[i]) << c.name << ", accept " << i;
    }
  }
}

}  // namespace
}  // namespace lumaro

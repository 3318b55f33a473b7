// Tests of the ledger of the memory budget: who holds what, who waits, in
// which order, and who gives way when everything waits.
#include "lumaro/budget_ledger.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumaro {
namespace {

using Patience = BudgetLedger::Patience;

// One step of a ledger script, done by the holder called name.
struct Step {
  // playUnheld handles take, giveBack, lend, lease and repay, whose name only labels the event.
  // The other four act on a holder, which play looks up by name or creates at its first mention.
  enum Op { grow, close, shrink, take, giveBack, lend, lease, repay, adopt } op;
  std::string name;
  std::uint64_t bytes = 0;
  Patience patience = Patience::giveUp;
};

Step grow(std::string name, std::uint64_t bytes) { return {Step::grow, std::move(name), bytes}; }
// A conversion's request: refused when it could never fit, never told to give up.
Step convert(std::string name, std::uint64_t bytes) {
  return {Step::grow, std::move(name), bytes, Patience::forced};
}
// Patience::none never queues, so a script shows "+" or "!" for this step and no later wake.
Step tryGrow(std::string name, std::uint64_t bytes) {
  return {Step::grow, std::move(name), bytes, Patience::none};
}
Step close(std::string name) { return {Step::close, std::move(name)}; }
Step shrink(std::string name, std::uint64_t bytes) {
  return {Step::shrink, std::move(name), bytes};
}
Step take(std::uint64_t bytes) { return {Step::take, "loose", bytes}; }
Step giveBack(std::uint64_t bytes) { return {Step::giveBack, "loose", bytes}; }
// Credit: bytes lent to a thread and parked there; a lease charged from what
// is parked; lent bytes given back; a lease that leaves its credit with the
// bytes it holds, as holder name.
Step lend(std::uint64_t bytes) { return {Step::lend, "credit", bytes}; }
Step lease(std::uint64_t bytes) { return {Step::lease, "credit", bytes}; }
Step repay(std::uint64_t bytes) { return {Step::repay, "credit", bytes}; }
Step adopt(std::string name, std::uint64_t bytes) { return {Step::adopt, std::move(name), bytes}; }

// Credit as threads park it: what was lent and no lease holds.
struct FakeCredit final : ParkedCredit {
  std::uint64_t parked = 0;
  bool shut = false;
  // Hands over what is parked and leaves zero, so the same bytes cannot come back twice. Bytes
  // held by leases were taken off parked by the lease step and are therefore not part of a recall.
  std::uint64_t recall() override {
    shut = true;
    return std::exchange(parked, 0);
  }
  // Only lifts the bar: parked stays as it is until a script lends again.
  void reopen() override { shut = false; }
};

// One script and the complete event line it must produce. Comparing a single string checks the
// order of the decisions as well as their outcome.
struct LedgerCase {
  const char* title;
  BudgetShape shape;
  std::vector<Step> steps;
  // What happened, in order: "a+" granted at once, "a." waits, "a!" refused,
  // "a>" granted after waiting, "a-" told to give up; "loose+" / "loose!"
  // for loose bytes.
  std::string events;
  std::uint64_t inUseAtEnd;
  std::size_t waitingAtEnd;
};

// Stands in for a caller that has let go of the ledger's lock. The ledger only returns the wakes
// it decided, so their ">" or "-" enters the events here and not inside the ledger call.
void runAll(const BudgetLedger::Wakes& wakes) {
  for (const auto& wake : wakes) wake();
}

// Plays a step of loose bytes or credit; false for a step of a holder.
bool playUnheld(BudgetLedger& ledger, const Step& step, FakeCredit* credit,
                const std::function<void(const std::string&)>& note) {
  // A lend or lease step dereferences credit, so scripts that contain one must be played with a
  // FakeCredit; take and giveBack work without it.
  switch (step.op) {
    case Step::take:
      note(step.name + (ledger.tryTake(step.bytes) ? "+" : "!"));
      return true;
    case Step::giveBack:
      runAll(ledger.giveBack(step.bytes));
      return true;
    case Step::lend: {
      const bool lent = ledger.lend(step.bytes);
      // The ledger only counts what it lends. Parking the bytes is the thread's part, which the
      // script plays here, so that a later recall finds them.
      if (lent) credit->parked += step.bytes;
      note(step.name + (lent ? "+" : "!"));
      return true;
    }
    // A lease is charged without calling the ledger: the bytes move from parked to the lease while
    // the ledger's lent() and inUse() stay the same. A script must not lease more than is parked,
    // as parked is unsigned and EXPECT_GE does not stop the step.
    case Step::lease:
      EXPECT_FALSE(credit->shut) << "a shut credit lends no lease";
      EXPECT_GE(credit->parked, step.bytes);
      credit->parked -= step.bytes;
      return true;
    // Parked is left alone because the scripts repay bytes that a lease took. After lend(30) and
    // lease(30) parked is already 0, and repay(30) then brings the ledger's lent bytes to 0 as
    // well.
    case Step::repay:
      runAll(ledger.repay(step.bytes));
      return true;
    // Includes adopt, which gives its bytes to a named holder and so needs play's map.
    default:
      return false;
  }
}

// Runs a script on a fresh ledger; returns the events.
std::string play(BudgetLedger& ledger, const std::vector<Step>& steps,
                 FakeCredit* credit = nullptr) {
  std::string events;
  std::map<std::string, BudgetLedger::HolderId> holders;
  auto note = [&events](const std::string& text) {
    if (!events.empty()) events += ' ';
    events += text;
  };
  for (const Step& step : steps) {
    if (playUnheld(ledger, step, credit, note)) continue;
    // The 0 is a placeholder that is replaced at once for a new name. A name stays tied to its id
    // even after close, so a script must use a new name for a holder that comes later.
    auto [at, fresh] = holders.try_emplace(step.name, 0);
    // For adopt this is the whole step: the holder is born with its bytes, and the switch below
    // has nothing left to do. It therefore has to be the first step that uses its name.
    if (fresh) at->second = step.op == Step::adopt ? ledger.adopt(step.bytes) : ledger.open();
    const BudgetLedger::HolderId holder = at->second;
    switch (step.op) {
      case Step::grow: {
        BudgetLedger::Wakes wakes;
        const std::string name = step.name;
        // The wake may be kept by the ledger long after this step, so it owns a copy of the name.
        // It refers to note, which lives until play returns; a wake still waiting then must not be
        // run afterwards.
        auto grant = ledger.grow(
            holder, step.bytes, step.patience,
            [&note, name](bool granted) { note(name + (granted ? ">" : "-")); }, wakes);
        // Noted before the wakes run, because a call may decide on its own request too: a holder
        // that begins to wait and is at once chosen to give way must read "d. d-", not the
        // reverse.
        note(name + (grant == BudgetLedger::Grant::granted   ? "+"
                     : grant == BudgetLedger::Grant::waiting ? "."
                                                             : "!"));
        runAll(wakes);
        break;
      }
      case Step::close:
        runAll(ledger.close(holder));
        break;
      case Step::shrink:
        runAll(ledger.shrink(holder, step.bytes));
        break;
      default:
        break;
    }
  }
  return events;
}

// Plays one case on a fresh ledger without credit attached. The trace names the case in a failure,
// since the cases of a table share the same expectations.
void check(const LedgerCase& c) {
  SCOPED_TRACE(c.title);
  BudgetLedger ledger(c.shape);
  EXPECT_EQ(play(ledger, c.steps), c.events);
  EXPECT_EQ(ledger.inUse(), c.inUseAtEnd);
  EXPECT_EQ(ledger.waiting(), c.waitingAtEnd);
}

// With no small share and no small work, every request is large and served
// strictly in order: the rules conversions always had.
TEST(BudgetLedgerTest, LargeWorkStartsInOrderOfArrival) {
  // With SmallWork 0 a holder of even one byte is large, and MaxPasses keeps its default of 0, so
  // a waiting large request is not passed at all. That is why 5 waits behind 50 although 90 + 5
  // would fit in 100.
  const BudgetShape strict{100, 0, 0};
  const LedgerCase cases[] = {
      {"all fit", strict, {convert("a", 60), convert("b", 40)}, "a+ b+", 100, 0},
      {"the third waits for room",
       strict,
       {convert("a", 60), convert("b", 30), convert("c", 20), close("a")},
       "a+ b+ c. c>",
       50,
       0},
      {"a smaller one does not pass a waiting larger one",
       strict,
       {convert("a", 90), convert("b", 50), convert("c", 5)},
       "a+ b. c.",
       90,
       2},
      {"one release starts several",
       strict,
       {convert("a", 90), convert("b", 50), convert("c", 5), close("a")},
       "a+ b. c. b> c>",
       55,
       0},
      {"too large for the total is refused at once and holds nothing",
       strict,
       {convert("a", 101), convert("b", 100)},
       "a! b+",
       100,
       0},
      {"as is one whose body already holds part of it",
       strict,
       {grow("a", 30), convert("a", 71), convert("b", 70)},
       "a+ a! b+",
       100,
       0},
      {"nothing to hold starts at once, even behind a queue",
       strict,
       {convert("a", 100), convert("b", 10), convert("c", 0)},
       "a+ b. c+",
       100,
       1},
      {"released in another order",
       strict,
       {convert("a", 50), convert("b", 50), convert("c", 50), convert("d", 50), close("b"),
        close("a")},
       "a+ b+ c. d. c> d>",
       100,
       0},
  };
  for (const LedgerCase& c : cases) check(c);
}

// Total 100, of which 20 only small work may hold; a holder of at most 10 is
// small. Large work may hold 80 in all, and so may one download.
constexpr BudgetShape shared{100, 20, 10};

// The large part is 100 - 20 = 80, so a large request can wait while the total still has room: 60
// + 30 = 90 is too much. In the fourth case b waits, c and d bring small work to 20, and e would
// make it 25, so it waits too. Closing a lets b in with 40, and with no large waiter left e
// follows: 40 + 25 = 65.
TEST(BudgetLedgerTest, SmallWorkNeverWaitsBehindLargeWork) {
  const LedgerCase cases[] = {
      {"a small request passes a large one that waits",
       shared,
       {convert("a", 60), convert("b", 30), convert("c", 5)},
       "a+ b. c+",
       65,
       1},
      {"large work never holds the small share",
       shared,
       {convert("a", 80), convert("b", 11)},
       "a+ b.",
       80,
       1},
      {"a small conversion still fits beside large work that fills its part",
       shared,
       {convert("a", 80), convert("b", 11), convert("c", 10), grow("d", 10)},
       "a+ b. c+ d+",
       100,
       1},
      {"while large work waits, small work grows only into the small share",
       shared,
       {convert("a", 50), convert("b", 40), convert("c", 10), convert("d", 10), convert("e", 5),
        close("a")},
       "a+ b. c+ d+ e. b> e>",
       65,
       0},
      {"small work in order among itself",
       shared,
       {convert("a", 80), grow("b", 10), grow("c", 10), grow("d", 5), close("b")},
       "a+ b+ c+ d. d>",
       95,
       0},
  };
  for (const LedgerCase& c : cases) check(c);
}

TEST(BudgetLedgerTest, LargeWorkThatFitsPassesLargeWorkThatWaitsUntilThatHasWaitedItsFill) {
  // Passed twice, a waiter is passed no more.
  const BudgetShape passing{100, 0, 0, UINT64_MAX, 2};
  // In the third case b needs 60 + 50 = 110 and waits. c and d pass it, which uses up its two
  // passes, so e waits although 80 + 10 would fit. Closing a leaves 20, then b makes 70 and e 80.
  // In the last case d and e use up the passes, so after the shrink to 80 in use c must stay
  // behind b although it would fit exactly.
  const LedgerCase cases[] = {
      {"a conversion that fits passes one that waits",
       passing,
       {convert("a", 60), convert("b", 50), convert("c", 30)},
       "a+ b. c+",
       90,
       1},
      {"a download passes a conversion that waits",
       passing,
       {convert("a", 60), convert("b", 50), grow("d", 30)},
       "a+ b. d+",
       90,
       1},
      {"after two passes the rest waits, and the room that comes back is the waiter's",
       passing,
       {convert("a", 60), convert("b", 50), convert("c", 10), grow("d", 10), convert("e", 10),
        close("a")},
       "a+ b. c+ d+ e. b> e>",
       80,
       0},
      {"a later waiter that fits the room given back passes the first",
       passing,
       {convert("a", 90), convert("b", 50), convert("c", 20), shrink("a", 20)},
       "a+ b. c. c>",
       90,
       1},
      {"but not one that has been passed its fill",
       passing,
       {convert("a", 90), convert("b", 50), convert("c", 20), convert("d", 5), convert("e", 5),
        shrink("a", 20), close("a")},
       "a+ b. c. d+ e+ b> c>",
       80,
       0},
  };
  for (const LedgerCase& c : cases) check(c);
}

// Small work may fill far more than its share of 20 as long as no large request waits; the limit
// sets in when one does. What already runs is not taken back, so large work gets its room as the
// small holders close.
TEST(BudgetLedgerTest, AStreamOfSmallWorkDoesNotStarveLargeWork) {
  std::vector<Step> steps;
  for (int i = 1; i <= 9; ++i) steps.push_back(grow("s" + std::to_string(i), 10));
  // Small work holds 90 when a large conversion of 30 arrives: it waits, and
  // new small work now waits too instead of filling what is given back.
  steps.push_back(convert("L", 30));
  // The total would allow this, 90 + 10 = 100, but small work would then hold 100 against a share
  // of 20 while L waits.
  steps.push_back(grow("t", 10));
  // The second close leaves 70, and L starts at 70 + 30 = 100. t then finds the total full and
  // gets in with the third close, which ends the script at 100 again.
  steps.push_back(close("s1"));
  steps.push_back(close("s2"));
  steps.push_back(close("s3"));
  check({"small work that holds much keeps the rest of its room only while it runs", shared, steps,
         "s1+ s2+ s3+ s4+ s5+ s6+ s7+ s8+ s9+ L. t. L> t>", 100, 0});
}

TEST(BudgetLedgerTest, DownloadsGrowAndWaitOrAreRefused) {
  // The capacity of one holder here is 80, and it is the sum that counts: 50 held and 31 more is
  // refused. In the fourth case a holds 8 as small work, but 5 more would make all 13 large, and
  // 75 + 13 = 88 exceeds 80. It waits although the total has room, keeping its 8 bytes meanwhile.
  const LedgerCase cases[] = {
      {"one that could never fit is refused at once", shared, {grow("a", 81)}, "a!", 0, 0},
      {"as is one that grows past the capacity",
       shared,
       {grow("a", 50), grow("a", 31)},
       "a+ a!",
       50,
       0},
      {"up to the capacity it grows", shared, {grow("a", 50), grow("a", 30)}, "a+ a+", 80, 0},
      {"growing past small work moves its bytes to the large part",
       shared,
       {grow("a", 8), convert("b", 75), grow("a", 5), close("b")},
       "a+ b+ a. a>",
       13,
       0},
      {"a shrinking holder lets a waiter in",
       shared,
       {grow("a", 80), grow("b", 20), shrink("a", 20)},
       "a+ b. b>",
       80,
       0},
      {"without patience nothing waits", shared, {grow("a", 80), tryGrow("b", 20)}, "a+ b!", 80, 0},
      {"a holder that leaves while waiting is forgotten",
       shared,
       {grow("a", 80), grow("b", 20), close("b"), close("a")},
       "a+ b.",
       0,
       0},
  };
  for (const LedgerCase& c : cases) check(c);
}

TEST(BudgetLedgerTest, WhenEverythingWaitsTheLargestHolderGivesUpTheYoungestAmongEquals) {
  // A "-" only tells the holder to give up; its bytes come back when the script closes it. In the
  // case with three downloads b is told first, being the younger of the two that hold 30. It no
  // longer waits but still holds its bytes, so no second victim is chosen until it closes. Then a
  // (30) and c (20) are stuck again, as each would bring large work to 85, and a, holding more, is
  // told.
  const LedgerCase cases[] = {
      {"two downloads, each waiting for what the other holds: the larger gives up",
       shared,
       {grow("a", 40), grow("b", 35), grow("a", 30), grow("b", 30), close("a")},
       "a+ b+ a. b. a- b>",
       65,
       0},
      {"a bomb that came first and holds most gives way to the small body after it",
       shared,
       {grow("bomb", 50), grow("b", 20), grow("bomb", 25), grow("b", 15), close("bomb")},
       "bomb+ b+ bomb. b. bomb- b>",
       35,
       0},
      {"among equals the youngest gives up",
       shared,
       {grow("a", 30), grow("b", 30), grow("a", 30), grow("b", 30), close("b")},
       "a+ b+ a. b. b- a>",
       60,
       0},
      {"nobody gives up while something that runs holds bytes",
       shared,
       {grow("a", 40), grow("b", 35), grow("c", 5), grow("a", 30), grow("b", 30)},
       "a+ b+ c+ a. b.",
       80,
       2},
      {"until it gives them back",
       shared,
       {grow("a", 40), grow("b", 35), grow("c", 5), grow("a", 30), grow("b", 30), close("c"),
        close("a")},
       "a+ b+ c+ a. b. a- b>",
       65,
       0},
      // Loose bytes are request bodies still being read, at their clients'
      // pace: nothing can count on them coming back.
      {"loose bytes do not keep a download from giving way",
       shared,
       {grow("a", 40), grow("b", 35), take(5), grow("a", 30), grow("b", 30)},
       "a+ b+ loose+ a. b. a-",
       80,
       1},
      {"one at a time: the next is chosen once the first has given up",
       shared,
       {grow("a", 30), grow("b", 30), grow("c", 20), grow("a", 35), grow("b", 35), grow("c", 35),
        close("b")},
       "a+ b+ c+ a. b. c. b- a-",
       50,
       1},
      {"a waiting conversion holds its body but never gives up",
       shared,
       {grow("c", 30), grow("d", 40), convert("c", 50), grow("d", 20), close("d")},
       "c+ d+ c. d. d- c>",
       80,
       0},
      {"with only conversions waiting, the oldest starts anyway",
       shared,
       {grow("a", 30), grow("b", 30), convert("a", 40), convert("b", 40), close("a")},
       "a+ b+ a. b. a> b>",
       70,
       0},
      {"a download that holds nothing is not chosen",
       shared,
       {grow("c", 30), grow("d", 45), convert("c", 40), grow("e", 15), grow("d", 10)},
       "c+ d+ c. e. d. d-",
       75,
       2},
  };
  for (const LedgerCase& c : cases) check(c);
}

TEST(BudgetLedgerTest, LooseBytesAreSmallWorkThatNeverWaits) {
  // Giving back is capped at the loose bytes held: of 100 only 30 are taken off, and a keeps its
  // 50. In the third case 95 + 5 would fill the total exactly, yet it is refused because b waits.
  // With a share of 25, 20 + 6 is refused and 20 + 5 is not.
  const LedgerCase cases[] = {
      {"taken while they fit",
       shared,
       {take(60), take(40), take(1)},
       "loose+ loose+ loose!",
       100,
       0},
      {"giving back more than was taken leaves holders alone",
       shared,
       {grow("a", 50), take(30), giveBack(100)},
       "a+ loose+",
       50,
       0},
      {"they do not pass small work that waits",
       shared,
       {grow("a", 80), take(15), grow("b", 10), take(5)},
       "a+ loose+ b. loose!",
       95,
       1},
      {"together they hold at most their share",
       BudgetShape{100, 20, 10, 25},
       {take(20), take(6), take(5), giveBack(20), take(20)},
       "loose+ loose! loose+ loose+",
       25,
       0},
  };
  for (const LedgerCase& c : cases) check(c);
}

// A ledger case with the state of the credit after the script; the nested struct is why these
// tables open with double braces.
struct CreditCase {
  LedgerCase ledger;
  // Lent less parked is what leases still hold: 0 parked with 10 lent means that one lease of 10
  // is running.
  std::uint64_t parkedAtEnd;
  std::uint64_t lentAtEnd;
};

void checkCredit(const CreditCase& c) {
  SCOPED_TRACE(c.ledger.title);
  BudgetLedger ledger(c.ledger.shape);
  FakeCredit credit;
  // Must come before the script, as a ledger without attached credit lends nothing.
  ledger.attachCredit(&credit);
  EXPECT_EQ(play(ledger, c.ledger.steps, &credit), c.ledger.events);
  EXPECT_EQ(ledger.inUse(), c.ledger.inUseAtEnd);
  EXPECT_EQ(ledger.waiting(), c.ledger.waitingAtEnd);
  EXPECT_EQ(credit.parked, c.parkedAtEnd);
  EXPECT_EQ(ledger.lent(), c.lentAtEnd);
  // Holds for these scripts because none ends in a forced start, which may go beyond the total.
  EXPECT_LE(ledger.inUse(), ledger.total());
}

TEST(BudgetLedgerTest, CreditIsChargedWhenLentAndRecalledBeforeItTurnsAChargeAway) {
  // In the second case 30 + 75 = 105 is over the total, so the 30 parked bytes are recalled, a is
  // granted, and lending 10 afterwards gives 85. In the fifth a lease holds those 30, so nothing
  // can be recalled and a waits until they are repaid. In the last, 8 of the 10 lent bytes become
  // holder a's, which leaves 2 lent and parked; a then grows to 28, making 30 in use.
  const CreditCase cases[] = {
      {{"lent while it fits in the total, and counted as held",
        shared,
        {lend(10), lend(10), grow("a", 80), lend(10)},
        "credit+ credit+ a+ credit!",
        100,
        0},
       20,
       20},
      {{"parked credit is recalled for a request the total keeps out, and reopens after",
        shared,
        {lend(30), grow("a", 75), lend(10)},
        "credit+ a+ credit+",
        85,
        0},
       10,
       10},
      {{"a refusal recalls it too", shared, {lend(30), tryGrow("a", 75)}, "credit+ a+", 75, 0},
       0,
       0},
      {{"as do loose bytes", shared, {lend(90), take(20)}, "credit+ loose+", 20, 0}, 0, 0},
      {{"credit that leases hold stays theirs; the request waits, the credit shut meanwhile",
        shared,
        {lend(30), lease(30), grow("a", 75), lend(10), repay(30), lend(10)},
        "credit+ a. credit! a> credit+",
        85,
        0},
       10,
       10},
      {{"a lease that leaves its credit is a holder of the bytes it held",
        shared,
        {lend(10), lease(8), adopt("a", 8), grow("a", 20)},
        "credit+ a+",
        30,
        0},
       2,
       2},
  };
  for (const CreditCase& c : cases) checkCredit(c);
}

TEST(BudgetLedgerTest, CreditNeverHidesAStandstillNorHoldsUpLargeWork) {
  // The first two cases differ only in the lease. Held by a lease, the 10 bytes count as running
  // work and nobody is told to give way until they are repaid; merely parked, they are recalled
  // and a is told at once. In the third case b waits, since 60 + 30 is over 80. The leased 10 and
  // c's 10 fill the small share, so d waits with 80 in use.
  const CreditCase cases[] = {
      {{"credit that leases hold is running work: nobody gives way until it comes back",
        shared,
        {grow("a", 40), grow("b", 35), lend(10), lease(10), grow("a", 30), grow("b", 30), repay(10),
         close("a")},
        "a+ b+ credit+ a. b. a- b>",
        65,
        0},
       0,
       0},
      {{"parked credit is recalled once work waits, so the standstill is seen",
        shared,
        {grow("a", 40), grow("b", 35), lend(10), grow("a", 30), grow("b", 30)},
        "a+ b+ credit+ a. b. a-",
        75,
        1},
       0,
       0},
      {{"while large work waits no credit is lent, and small work keeps to its share",
        shared,
        {grow("a", 60), lend(10), lease(10), convert("b", 30), lend(10), grow("c", 10),
         grow("d", 5)},
        "a+ credit+ b. credit! c+ d.",
        80,
        2},
       0,
       10},
  };
  for (const CreditCase& c : cases) checkCredit(c);
}

}  // namespace
}  // namespace lumaro

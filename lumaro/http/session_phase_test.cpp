// Tests of the phases of a client connection and of the registry standing
// that follows from them.
#include "lumaro/http/session_phase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumaro/http/registered_phase.h"

namespace lumaro {
namespace {

using Phase = SessionPhase;

// Checks the phase rules first as plain functions, then through a registry. The first tests
// compare the permitted moves, the registry places and the closed-socket test with expectations
// written out by hand. The later ones drive a RegisteredPhase over a real SessionRegistry and read
// the registry's counts after each move. The loops over phases rely on this array, so a phase
// added to the enum must be added here too.
constexpr Phase allPhases[] = {Phase::opening,   Phase::idle,        Phase::readingHead,
                               Phase::readingBody, Phase::handling,  Phase::answerReady,
                               Phase::departed,  Phase::draining,    Phase::answering,
                               Phase::lingering, Phase::closed};

TEST(SessionPhase, ClosedIsFinalAndEveryOtherPhaseCanFallToIt) {
  for (Phase from : allPhases) {
    SCOPED_TRACE(static_cast<int>(from));
    // The expected value is false only for closed itself, so closed may not even move to closed.
    EXPECT_EQ(moveAllowed(from, Phase::closed), from != Phase::closed);
    EXPECT_FALSE(moveAllowed(Phase::closed, from));
    EXPECT_FALSE(moveAllowed(from, Phase::opening)) << "nothing returns to opening";
  }
}

// The paths a connection takes, each move of them allowed; and moves the
// session must never make.
TEST(SessionPhase, TheRoundsOfARequestAreAllowedShortCutsAreNot) {
  const std::vector<std::vector<Phase>> paths = {
      {Phase::opening, Phase::idle, Phase::readingHead, Phase::readingBody, Phase::handling,
       Phase::answering, Phase::idle},
      {Phase::answering, Phase::readingHead, Phase::answering, Phase::lingering, Phase::closed},
      {Phase::readingBody, Phase::handling, Phase::answerReady, Phase::draining,
       Phase::answering},
      {Phase::readingHead, Phase::draining, Phase::answering},
      {Phase::readingBody, Phase::draining, Phase::answering},
      {Phase::handling, Phase::departed, Phase::closed},
  };
  for (const auto& path : paths) {
    // Starts at 1 because each check needs a predecessor: the first path has seven phases and so
    // gives six moves.
    for (std::size_t i = 1; i < path.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(path[i - 1]) << " -> "
                                        << static_cast<int>(path[i]));
      EXPECT_TRUE(moveAllowed(path[i - 1], path[i]));
    }
  }
  // Each pair skips a needed phase or turns back from one that can only end. For example, opening
  // must pass through idle before a head is read, and a departed client can no longer be answered.
  const std::pair<Phase, Phase> refused[] = {
      {Phase::idle, Phase::handling},        {Phase::idle, Phase::answering},
      {Phase::readingHead, Phase::handling}, {Phase::departed, Phase::answering},
      {Phase::departed, Phase::idle},        {Phase::lingering, Phase::idle},
      {Phase::answering, Phase::handling},   {Phase::draining, Phase::handling},
      {Phase::opening, Phase::readingHead},
  };
  for (auto [from, to] : refused) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(from) << " -> "
                                      << static_cast<int>(to));
    EXPECT_FALSE(moveAllowed(from, to));
  }
}

TEST(SessionPhase, PlacesInTheRegistry) {
  for (Phase phase : allPhases) {
    SCOPED_TRACE(static_cast<int>(phase));
    // Spelled out here instead of derived from the code under test. Departed is the case to watch:
    // its socket is closed, yet it still has a place in the registry. Opening is the reverse, with
    // no place although its socket does not count as closed.
    const RegistryPlace expected = phase == Phase::opening || phase == Phase::closed
                                       ? RegistryPlace::none
                                   : phase == Phase::idle     ? RegistryPlace::idle
                                   : phase == Phase::departed ? RegistryPlace::departed
                                                              : RegistryPlace::busy;
    EXPECT_EQ(placeOf(phase), expected);
    EXPECT_EQ(socketClosed(phase), phase == Phase::departed || phase == Phase::closed);
  }
}

// A connection whose callbacks do nothing, so that the counts change only through the phase moves
// and registry calls a test makes itself.
class QuietConnection : public LiveConnection {
 public:
  void closeAfterAnswer() override {}
  void closeIdle() override {}
  void idleTimedOut() override {}
  void abandonFetch() override {}
};

// What the registry counts follows the phase through a connection's life,
// and its drain hears of the end once the last phase has left it.
TEST(RegisteredPhase, TheRegistryFollowsEveryMove) {
  SessionRegistry registry;
  QuietConnection connection;
  // Declared after the registry and the connection it is given, so it is destroyed before them.
  RegisteredPhase phase(registry, connection);
  auto counts = [&] {
    return std::vector<std::size_t>{registry.withClient(), registry.idle(), registry.departed()};
  };
  EXPECT_EQ(counts(), (std::vector<std::size_t>{0, 0, 0}));
  // The numbers are withClient, idle and departed, in that order. An idle connection counts in the
  // first two, hence {1, 1, 0}; a departed one counts only in the third.
  const std::pair<Phase, std::vector<std::size_t>> steps[] = {
      {Phase::idle, {1, 1, 0}},     {Phase::readingHead, {1, 0, 0}},
      {Phase::readingBody, {1, 0, 0}}, {Phase::handling, {1, 0, 0}},
      {Phase::answering, {1, 0, 0}}, {Phase::idle, {1, 1, 0}},
      {Phase::readingHead, {1, 0, 0}}, {Phase::readingBody, {1, 0, 0}},
      {Phase::handling, {1, 0, 0}}, {Phase::departed, {0, 0, 1}},
  };
  for (const auto& [to, expected] : steps) {
    SCOPED_TRACE(static_cast<int>(to));
    // An assertion, since each later step starts from the phase this one reaches.
    ASSERT_TRUE(phase.moveTo(to));
    EXPECT_EQ(counts(), expected);
  }
  int emptied = 0;
  // The only connection has departed, so withClient() is already 0 and the callback runs inside
  // this call, before the connection is closed.
  registry.drain([&] { ++emptied; });
  EXPECT_EQ(emptied, 1) << "a departed connection is not waited for";
  ASSERT_TRUE(phase.moveTo(Phase::closed));
  EXPECT_EQ(counts(), (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_FALSE(phase.registered());
  EXPECT_FALSE(phase.leaveAtEnd()) << "nothing left to leave";
}

TEST(RegisteredPhase, AtItsEndAConnectionLeavesOrInATornDownServerIsForgotten) {
  for (bool tornDown : {false, true}) {
    SCOPED_TRACE(tornDown);
    SessionRegistry registry;
    QuietConnection connection;
    RegisteredPhase phase(registry, connection);
    ASSERT_TRUE(phase.moveTo(Phase::idle));
    if (tornDown) registry.tearDown();
    // Only the return value differs between the two rounds; the count below must drop to 0 in
    // both, so a torn-down registry keeps no pointer to the connection either.
    EXPECT_EQ(phase.leaveAtEnd(), !tornDown) << "charges are given back only while it runs";
    EXPECT_EQ(registry.withClient(), 0u);
  }
}

}  // namespace
}  // namespace lumaro

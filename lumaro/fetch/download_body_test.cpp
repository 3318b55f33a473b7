// Tests of a download's body: bytes kept exact through pauses, every byte
// charged, and bodies that could never fit stopped.
#include "lumaro/fetch/download_body.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lumaro/limits.h"
#include "lumaro/testing/fake_upstream.h"

namespace lumaro {
namespace {

using Next = DownloadBody::Next;
constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Wakes as the transfer's thread would see them.
struct Wakes {
  std::vector<bool> seen;
  BudgetLedger::Wake wake() {
    return [this](bool granted) { seen.push_back(granted); };
  }
};

// Delivers data in pieces the way curl does: a piece that pauses is
// delivered again, whole, once the budget has woken the body; makeRoom is
// what the rest of the service does meanwhile.
struct Delivery {
  std::vector<Next> nexts;
  int pauses = 0;
};

Delivery deliver(DownloadBody& body, std::string_view data, std::size_t piece,
                 Wakes* wakes = nullptr, const std::function<void()>& makeRoom = nullptr) {
  Delivery delivery;
  for (std::size_t at = 0; at < data.size();) {
    std::string_view bytes = data.substr(at, piece);
    Next next = body.take(bytes);
    delivery.nexts.push_back(next);
    if (next == Next::fail) return delivery;
    if (next == Next::pause) {
      ++delivery.pauses;
      if (!makeRoom) return delivery;
      const std::size_t seen = wakes->seen.size();
      for (int i = 0; i < 100 && wakes->seen.size() == seen; ++i) makeRoom();
      if (wakes->seen.size() == seen || !wakes->seen.back()) return delivery;
      continue;
    }
    at += bytes.size();
  }
  return delivery;
}

TEST(DownloadBodyTest, KeepsTheBytesAndChargesWhatItHolds) {
  const struct {
    const char* title;
    std::size_t size;
    std::size_t piece;
    bool declared;
  } cases[] = {
      {"small, one piece", 100, 256 * kib, true},
      {"declared: reserved once", 700 * kib, 256 * kib, true},
      {"no length: grows as it goes", 700 * kib, 16 * kib, false},
      {"byte by byte", 5000, 1, false},
      {"empty", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto budget = std::make_shared<MemoryBudget>(BudgetShape{4 * mib, 0, 0});
    Wakes wakes;
    DownloadBody body(budget, wakes.wake());
    ASSERT_EQ(body.begin(false, c.declared ? std::optional<std::uint64_t>(c.size) : std::nullopt),
              Next::more);
    const std::string data = noise(c.size, 1);
    Delivery delivery = deliver(body, data, c.piece);
    EXPECT_EQ(delivery.pauses, 0);
    ASSERT_TRUE(body.finish().ok());
    EXPECT_EQ(budget->inUse(), c.size);
    SharedLease charge = body.takeCharge();
    EXPECT_EQ(body.takeBytes(), data);
    EXPECT_EQ(charge->bytes(), c.size);
    charge.reset();
    EXPECT_EQ(budget->inUse(), 0u);
  }
}

// A fetcher with a budget of its own may be gone before the outcome it
// handed on.
TEST(DownloadBodyTest, TheChargeKeepsItsBudgetAlive) {
  SharedLease charge;
  {
    auto budget = std::make_shared<MemoryBudget>(BudgetShape{4 * mib, 0, 0});
    Wakes wakes;
    DownloadBody body(budget, wakes.wake());
    ASSERT_EQ(body.begin(false, std::nullopt), Next::more);
    ASSERT_EQ(body.take("bytes"), Next::more);
    ASSERT_TRUE(body.finish().ok());
    charge = body.takeCharge();
  }
  EXPECT_EQ(charge->bytes(), 5u);
  charge.reset();
}

TEST(DownloadBodyTest, ABodyThatCouldNeverFitFails) {
  const std::uint64_t capacity = 1 * mib;
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{capacity, 0, 0});
  Wakes wakes;
  {
    DownloadBody body(budget, wakes.wake());
    EXPECT_EQ(body.begin(false, capacity + 1), Next::fail);
    ASSERT_TRUE(body.error().has_value());
    EXPECT_EQ(body.error()->message(),
              "a body of 1048577 bytes would never fit in memory (at most 1048576)");
  }
  {
    // Without a length it fails once it has grown past what could be held
    // while its buffer is copied.
    DownloadBody body(budget, wakes.wake());
    ASSERT_EQ(body.begin(false, std::nullopt), Next::more);
    Delivery delivery = deliver(body, noise(capacity + 1, 2), 64 * kib);
    EXPECT_EQ(delivery.nexts.back(), Next::fail);
    EXPECT_LE(budget->inUse(), capacity);
  }
  {
    DownloadBody body(budget, wakes.wake());
    ASSERT_EQ(body.begin(false, capacity), Next::more);
    EXPECT_EQ(deliver(body, noise(capacity, 3), 64 * kib).nexts.back(), Next::more);
    EXPECT_TRUE(body.finish().ok());
  }
  EXPECT_TRUE(wakes.seen.empty());
}

TEST(DownloadBodyTest, AGzipBombStopsAtTheCapacity) {
  const std::uint64_t capacity = 4 * mib;
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{capacity, 0, 0});
  Wakes wakes;
  DownloadBody body(budget, wakes.wake());
  ASSERT_EQ(body.begin(true, std::nullopt), Next::more);
  // 64 MiB of zeros in about 64 KiB.
  const std::string bomb = testing::gzipCompress(std::string(64 * mib, '\0'));
  std::uint64_t peak = 0;
  Next last = Next::more;
  for (std::size_t at = 0; at < bomb.size() && last == Next::more; at += 16 * kib) {
    last = body.take(std::string_view(bomb).substr(at, 16 * kib));
    peak = std::max(peak, budget->inUse());
  }
  EXPECT_EQ(last, Next::fail);
  EXPECT_LE(peak, capacity);
  ASSERT_TRUE(body.error().has_value());
  EXPECT_NE(body.error()->message().find("more than memory could ever hold"), std::string::npos)
      << body.error()->message();
  // What it holds is no more than it was charged.
  EXPECT_LE(body.takeBytes().size(), capacity);
}

TEST(DownloadBodyTest, WaitsForRoomThenCompletesByteExact) {
  const struct {
    const char* title;
    bool gzip;
    std::size_t piece;
  } cases[] = {
      {"plain", false, 256 * kib},
      {"gzip, paused in the middle of a piece", true, 256 * kib},
      {"gzip, small pieces", true, 4 * kib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto budget = std::make_shared<MemoryBudget>(BudgetShape{4 * mib, 0, 0});
    // Something else holds all but a little, and gives it back bit by bit.
    MemoryLease other = budget->open();
    ASSERT_TRUE(other.tryGrow(4 * mib - 100 * kib));
    Wakes wakes;
    DownloadBody body(budget, wakes.wake());
    ASSERT_EQ(body.begin(c.gzip, std::nullopt), Next::more);
    // Compressible, so that one piece of gzip owes several steps of output.
    std::string original;
    for (int i = 0; original.size() < 1 * mib; ++i) original += std::to_string(i % 977) + ",";
    const std::string wire = c.gzip ? testing::gzipCompress(original) : original;
    Delivery delivery = deliver(body, wire, c.piece, &wakes, [&] {
      other.shrinkTo(other.bytes() > 100 * kib ? other.bytes() - 100 * kib : 0);
    });
    EXPECT_GT(delivery.pauses, 0);
    EXPECT_EQ(std::count(wakes.seen.begin(), wakes.seen.end(), true), delivery.pauses);
    ASSERT_EQ(delivery.nexts.back(), Next::more)
        << (body.error() ? body.error()->message() : "still paused");
    ASSERT_TRUE(body.finish().ok());
    EXPECT_EQ(body.takeBytes(), original);
  }
}

TEST(DownloadBodyTest, APausedPieceMayComeBackInOtherPieces) {
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{2 * mib, 0, 0});
  MemoryLease other = budget->open();
  ASSERT_TRUE(other.tryGrow(2 * mib - 300 * kib));
  Wakes wakes;
  DownloadBody body(budget, wakes.wake());
  ASSERT_EQ(body.begin(true, std::nullopt), Next::more);
  const std::string original(3 * mib / 2, 'z');
  const std::string wire = testing::gzipCompress(original);
  // The whole body in one piece pauses part-way through its output...
  ASSERT_EQ(body.take(wire), Next::pause);
  other = MemoryLease();
  ASSERT_EQ(wakes.seen, std::vector<bool>{true});
  // ...and curl may hand the kept bytes back split differently.
  for (std::size_t at = 0; at < wire.size(); at += 7) {
    ASSERT_EQ(body.take(std::string_view(wire).substr(at, 7)), Next::more);
  }
  ASSERT_TRUE(body.finish().ok());
  EXPECT_EQ(body.takeBytes(), original);
}

// Two declared bodies that cannot both be held take turns: the second waits
// holding nothing, so nobody has to give up.
TEST(DownloadBodyTest, DeclaredBodiesThatCannotBothFitTakeTurns) {
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{1 * mib, 0, 0});
  Wakes firstWakes, secondWakes;
  DownloadBody first(budget, firstWakes.wake());
  DownloadBody second(budget, secondWakes.wake());
  const std::string firstData = noise(600 * kib, 8), secondData = noise(600 * kib, 9);
  ASSERT_EQ(first.begin(false, firstData.size()), Next::more);
  ASSERT_EQ(second.begin(false, secondData.size()), Next::more);
  ASSERT_EQ(first.take(std::string_view(firstData).substr(0, 100 * kib)), Next::more);
  EXPECT_EQ(second.take(std::string_view(secondData).substr(0, 100 * kib)), Next::pause);
  ASSERT_EQ(first.take(std::string_view(firstData).substr(100 * kib)), Next::more);
  EXPECT_TRUE(firstWakes.seen.empty());
  EXPECT_TRUE(secondWakes.seen.empty());
  ASSERT_TRUE(first.finish().ok());
  EXPECT_EQ(first.takeBytes(), firstData);
  first.takeCharge().reset();
  ASSERT_EQ(secondWakes.seen, std::vector<bool>{true});
  ASSERT_EQ(second.take(secondData), Next::more);
  ASSERT_TRUE(second.finish().ok());
  EXPECT_EQ(second.takeBytes(), secondData);
}

TEST(DownloadBodyTest, WhenAllDownloadsWaitTheYoungestGivesUp) {
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{1 * mib, 0, 0});
  Wakes olderWakes, youngerWakes;
  DownloadBody older(budget, olderWakes.wake());
  DownloadBody younger(budget, youngerWakes.wake());
  ASSERT_EQ(older.begin(false, std::nullopt), Next::more);
  ASSERT_EQ(younger.begin(false, std::nullopt), Next::more);
  ASSERT_EQ(older.take(noise(300 * kib, 4)), Next::more);
  ASSERT_EQ(younger.take(noise(300 * kib, 5)), Next::more);
  // Each now needs more than the other leaves.
  EXPECT_EQ(older.take(noise(200 * kib, 6)), Next::pause);
  EXPECT_TRUE(olderWakes.seen.empty());
  EXPECT_EQ(younger.take(noise(200 * kib, 7)), Next::pause);
  EXPECT_EQ(youngerWakes.seen, std::vector<bool>{false});
  EXPECT_TRUE(olderWakes.seen.empty());
}

// A body without a declared length (chunked, or gunzipped) holds what it
// has while it waits. When a bomb that came first has taken most of the
// budget and a small legitimate body after it waits too, the bomb gives way:
// the small one, the younger, would otherwise be answered 500.
TEST(DownloadBodyTest, WhenAllDownloadsWaitTheOneHoldingMostGivesUp) {
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{1 * mib, 0, 0});
  Wakes bombWakes, relayWakes;
  DownloadBody bomb(budget, bombWakes.wake());
  DownloadBody relay(budget, relayWakes.wake());
  ASSERT_EQ(bomb.begin(false, std::nullopt), Next::more);
  ASSERT_EQ(relay.begin(false, std::nullopt), Next::more);
  ASSERT_EQ(bomb.take(noise(300 * kib, 8)), Next::more);
  ASSERT_EQ(relay.take(noise(250 * kib, 9)), Next::more);
  // Each now needs more than the other leaves.
  EXPECT_EQ(bomb.take(noise(200 * kib, 10)), Next::pause);
  EXPECT_EQ(relay.take(noise(200 * kib, 11)), Next::pause);
  EXPECT_EQ(bombWakes.seen, std::vector<bool>{false});
  // The bomb's bytes come back as it gives up, and the relay goes on.
  bomb.takeCharge().reset();
  EXPECT_EQ(relayWakes.seen, std::vector<bool>{true});
}

}  // namespace
}  // namespace lumaro

#include "lumaro/http/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "lumaro/limits.h"
#include "lumaro/testing/loopback_fetching.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One shard run on the test's thread, a listener on it and what the listener
// handed out and asked for.
class ListenerRig {
 public:
  explicit ListenerRig(int threshold)
      : listener_(
            shards_, threshold,
            [this](tcp::socket socket, IoShard&) { served_.push_back(std::move(socket)); },
            [this] { ++roundsAsked_; }) {
    Status opened = listener_.open("127.0.0.1", 0);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    listener_.start();
  }

  Listener& listener() { return listener_; }
  std::size_t served() const { return served_.size(); }
  int roundsAsked() const { return roundsAsked_; }

  // A client connects; the kernel completes it whether or not it is accepted.
  boost::system::error_code connect() {
    tcp::socket client(clientIoc_);
    boost::system::error_code ec;
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener_.port()), ec);
    clients_.push_back(std::move(client));
    return ec;
  }

  // Runs the shard until done() holds or the time is up; returns done().
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 2s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end) {
      shards_.front()->Ioc.run_one_for(10ms);
    }
    return done();
  }
  bool runUntilServed(std::size_t clients) {
    return runUntil([&] { return served() == clients; });
  }
  void runFor(std::chrono::milliseconds time) {
    runUntil([] { return false; }, time);
  }

 private:
  // In the order that destroys every socket before its io_context.
  std::shared_ptr<MemoryBudget> budget_ = std::make_shared<MemoryBudget>(64u << 20);
  IoShards shards_ = makeShards(1, budget_, testing::loopbackFetching(), nullptr, LogLevel::off);
  asio::io_context clientIoc_;
  std::vector<tcp::socket> clients_;
  std::vector<tcp::socket> served_;
  int roundsAsked_ = 0;
  Listener listener_;
};

TEST(ListenerTest, WithoutALimitItNeverPausesForARound) {
  ListenerRig rig(0);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(rig.connect());
  EXPECT_TRUE(rig.runUntilServed(3));
  EXPECT_EQ(rig.roundsAsked(), 0);
  EXPECT_EQ(rig.listener().state(), Listener::State::accepting);
}

// Every descriptor number reaches a threshold of 1: each accept asks for a
// round and waits for its end. Each test starts with one client accepted and
// the round it asked for running.
class PausedListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(rig.connect());
    ASSERT_TRUE(rig.runUntilServed(1));
    ASSERT_EQ(rig.listener().state(), Listener::State::pausedForRound);
    ASSERT_EQ(rig.roundsAsked(), 1);
  }
  ListenerRig rig{1};
};

TEST_F(PausedListenerTest, NoClientIsAcceptedWhileARoundRuns) {
  ASSERT_FALSE(rig.connect());
  rig.runFor(100ms);
  EXPECT_EQ(rig.served(), 1u) << "the second client waits in the backlog";

  rig.listener().resume({5, AcceptMove::now});
  EXPECT_TRUE(rig.runUntilServed(2));
  EXPECT_EQ(rig.roundsAsked(), 2);
  EXPECT_EQ(rig.listener().state(), Listener::State::pausedForRound);
}

TEST_F(PausedListenerTest, ARoundThatLeftNoRoomResumesAfterTheRetryDelay) {
  const auto resumed = std::chrono::steady_clock::now();
  rig.listener().resume({0, AcceptMove::later});
  EXPECT_EQ(rig.listener().state(), Listener::State::pausedForRetry);
  ASSERT_TRUE(rig.runUntil([&] { return rig.listener().state() == Listener::State::accepting; }));
  EXPECT_GE(std::chrono::steady_clock::now() - resumed, limits::acceptRetryDelay);
  ASSERT_FALSE(rig.connect());
  EXPECT_TRUE(rig.runUntilServed(2));
}

TEST_F(PausedListenerTest, AClosedListenerStaysClosed) {
  rig.listener().close();
  // The round asked for before the close ends after it.
  rig.listener().resume({5, AcceptMove::now});
  rig.listener().start();
  EXPECT_EQ(rig.listener().state(), Listener::State::closed);
  EXPECT_EQ(rig.connect(), asio::error::connection_refused);
  rig.runFor(100ms);
  EXPECT_EQ(rig.served(), 1u);
  EXPECT_EQ(rig.roundsAsked(), 1);
}

}  // namespace
}  // namespace lumaro

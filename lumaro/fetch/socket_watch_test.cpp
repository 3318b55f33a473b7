// Tests of one watched socket's states, on a socket pair: which waits reach
// the driver, and which end silently.
#include "lumaro/fetch/socket_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace lumaro {
namespace {

class SocketWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    if (!fdTaken_) ::close(fds_[0]);
    ::close(fds_[1]);
  }

  std::shared_ptr<SocketWatch> watch() {
    auto made = std::make_shared<SocketWatch>(ioc_, fds_[0], true,
                                              [this](int events) { seen_.push_back(events); });
    EXPECT_TRUE(made->open());
    return made;
  }
  void peerWrites() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }
  bool fdOpen() const { return ::fcntl(fds_[0], F_GETFD) != -1; }

  boost::asio::io_context ioc_;
  int fds_[2] = {-1, -1};
  bool fdTaken_ = false;
  std::vector<int> seen_;
};

TEST_F(SocketWatchTest, AWaitedDirectionReachesTheDriverOnceUntilRearmed) {
  auto watched = watch();
  peerWrites();
  watched->want(CURL_POLL_IN);
  ioc_.run();
  EXPECT_EQ(seen_, std::vector<int>{CURL_CSELECT_IN});
  ioc_.restart();
  watched->rearm();
  ioc_.run();
  EXPECT_EQ(seen_, (std::vector<int>{CURL_CSELECT_IN, CURL_CSELECT_IN}));
  watched->letGo();
}

TEST_F(SocketWatchTest, WantingBothDirectionsWaitsForEach) {
  auto watched = watch();
  peerWrites();
  watched->want(CURL_POLL_INOUT);
  ioc_.run();
  std::sort(seen_.begin(), seen_.end());
  EXPECT_EQ(seen_, (std::vector<int>{CURL_CSELECT_IN, CURL_CSELECT_OUT}));
  watched->letGo();
}

// A pooled connection keeps its registration but no wait: the io_context
// runs out of work, and data the idle peer sends reaches nobody.
TEST_F(SocketWatchTest, AnIdleWatchLeavesNoWaitBehind) {
  auto watched = watch();
  watched->want(CURL_POLL_IN);
  watched->idle();
  peerWrites();
  ioc_.run();  // would never return with a wait left pending on a quiet socket
  EXPECT_TRUE(seen_.empty());
  EXPECT_FALSE(watched->closed());
  watched->letGo();
}

// A closed watch drops the waits it had and starts no new one, whether it
// closed the socket itself or let curl close it.
TEST_F(SocketWatchTest, ClosingEndsItsWaitsAndTheSocket) {
  auto watched = watch();
  watched->want(CURL_POLL_IN);
  peerWrites();
  EXPECT_EQ(watched->close(), 0);
  fdTaken_ = true;
  watched->want(CURL_POLL_IN);
  ioc_.run();
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(watched->closed());
  EXPECT_FALSE(fdOpen());
}

TEST_F(SocketWatchTest, LettingGoEndsItsWaitsButLeavesTheSocketToCurl) {
  auto watched = watch();
  watched->want(CURL_POLL_IN);
  peerWrites();
  watched->letGo();
  watched->want(CURL_POLL_IN);
  ioc_.run();
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(watched->closed());
  EXPECT_TRUE(fdOpen());
}

}  // namespace
}  // namespace lumaro

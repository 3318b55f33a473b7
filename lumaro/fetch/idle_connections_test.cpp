// IdleConnections: what is handed out, in which order, and what is closed
// while it idles, against real loopback connections whose far ends the
// tests hold.
#include "lumaro/fetch/idle_connections.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/limits.h"
#include "lumaro/testing/run_until.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;
using Socket = IdleConnections::Socket;
using testing::runUntil;

// Makes connected pairs over loopback: the near end for the pool, the far
// end (the upstream's) for the test.
class Loopback {
 public:
  explicit Loopback(asio::io_context& ioc)
      : ioc_(ioc), acceptor_(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {}

  struct Pair {
    Socket near;
    Socket far;
  };

  Pair connect() {
    Socket near(ioc_);
    near.connect(acceptor_.local_endpoint());
    Socket far = acceptor_.accept();
    return {std::move(near), std::move(far)};
  }

 private:
  asio::io_context& ioc_;
  asio::ip::tcp::acceptor acceptor_;
};

std::vector<Loopback::Pair> connectMany(Loopback& loopback, int count) {
  std::vector<Loopback::Pair> pairs;
  for (int i = 0; i < count; ++i) pairs.push_back(loopback.connect());
  return pairs;
}

unsigned short portOf(const Socket& socket) { return socket.local_endpoint().port(); }

unsigned short portOf(const std::optional<Socket>& socket) { return socket ? portOf(*socket) : 0; }

// True once the far end reads the end of the stream: the pool closed it.
bool closedByPool(Socket& far) {
  char byte = 0;
  boost::system::error_code error;
  asio::read(far, asio::buffer(&byte, 1), error);
  return error == asio::error::eof;
}

TEST(IdleConnections, TakesOnlyWhatWasGivenUnderTheKey) {
  asio::io_context ioc;
  Loopback loopback(ioc);
  IdleConnections pool(ioc, 4, std::chrono::seconds(90));
  EXPECT_FALSE(pool.take("a.test:80").has_value());
  Loopback::Pair pair = loopback.connect();
  pool.give("a.test:80", std::move(pair.near));
  EXPECT_FALSE(pool.take("a.test:81").has_value());
  EXPECT_FALSE(pool.take("b.test:80").has_value());
  EXPECT_EQ(pool.size(), 1u);
  // Not open: nothing to keep.
  pool.give("a.test:80", Socket(ioc));
  EXPECT_EQ(pool.size(), 1u);
}

// The most recently given first, per key; a connection taken is whole: the
// watch took none of what the upstream sends it later.
TEST(IdleConnections, HandsOutTheMostRecentlyGivenFirst) {
  asio::io_context ioc;
  Loopback loopback(ioc);
  IdleConnections pool(ioc, 8, std::chrono::seconds(90));
  std::vector<Loopback::Pair> pairs = connectMany(loopback, 3);
  const std::vector<unsigned short> ports = {portOf(pairs[0].near), portOf(pairs[1].near),
                                             portOf(pairs[2].near)};
  pool.give("a.test:80", std::move(pairs[0].near));
  pool.give("b.test:80", std::move(pairs[1].near));
  pool.give("a.test:80", std::move(pairs[2].near));
  ioc.poll();

  std::optional<Socket> latest = pool.take("a.test:80");
  ASSERT_EQ(portOf(latest), ports[2]);
  EXPECT_EQ(portOf(pool.take("a.test:80")), ports[0]);
  EXPECT_FALSE(pool.take("a.test:80").has_value());
  EXPECT_EQ(portOf(pool.take("b.test:80")), ports[1]);
  EXPECT_EQ(pool.size(), 0u);

  ASSERT_TRUE(latest.has_value());
  ioc.restart();
  ioc.poll();  // the cancelled watch completes, and must be dropped
  asio::write(pairs[2].far, asio::buffer(std::string("HTTP/1.1")));
  std::string got(8, '\0');
  asio::read(*latest, asio::buffer(got));
  EXPECT_EQ(got, "HTTP/1.1");
}

enum class PeerAct { closesBeforeGive, closes, resets, sends };

struct PeerCase {
  const char* name;
  PeerAct act;
};

// An idle connection's peer owes it nothing: a close, a reset or bytes
// while it idles all mean it is not to be used, and it leaves the pool.
TEST(IdleConnections, APeerThatClosesOrSpeaksWhileIdleEndsTheConnection) {
  const std::vector<PeerCase> cases = {
      {"closes before give", PeerAct::closesBeforeGive},
      {"closes", PeerAct::closes},
      {"resets", PeerAct::resets},
      {"sends", PeerAct::sends},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    Loopback loopback(ioc);
    IdleConnections pool(ioc, 4, std::chrono::seconds(90));
    Loopback::Pair pair = loopback.connect();
    Loopback::Pair other = loopback.connect();
    if (c.act == PeerAct::closesBeforeGive) pair.far.close();
    pool.give("a.test:80", std::move(other.near));
    pool.give("a.test:80", std::move(pair.near));
    ioc.poll();
    if (c.act == PeerAct::closes) pair.far.close();
    if (c.act == PeerAct::resets) {
      pair.far.set_option(asio::socket_base::linger(true, 0));
      pair.far.close();
    }
    if (c.act == PeerAct::sends) asio::write(pair.far, asio::buffer(std::string("x")));
    EXPECT_TRUE(runUntil(ioc, [&] { return pool.size() == 1; }));
    // The connection whose peer stayed quiet is all that is left.
    EXPECT_EQ(portOf(pool.take("a.test:80")), other.far.remote_endpoint().port());
    EXPECT_FALSE(pool.take("a.test:80").has_value());
  }
}

// A connection taken again soon after its give, as under load, was never
// watched: what its peer sent meanwhile is still there for the taker, and
// no read of the pool's went before. One left longer is watched, and its
// peer's close is seen then, not before the delay.
TEST(IdleConnections, OnlyAConnectionThatHasSettledIsWatched) {
  asio::io_context ioc;
  Loopback loopback(ioc);
  IdleConnections pool(ioc, 4, std::chrono::seconds(90));
  Loopback::Pair quick = loopback.connect();
  pool.give("a.test:80", std::move(quick.near));
  asio::write(quick.far, asio::buffer(std::string("early")));
  ioc.poll();
  std::optional<Socket> taken = pool.take("a.test:80");
  ASSERT_TRUE(taken.has_value());
  std::string got(5, '\0');
  asio::read(*taken, asio::buffer(got));
  EXPECT_EQ(got, "early");

  Loopback::Pair settled = loopback.connect();
  const auto given = std::chrono::steady_clock::now();
  pool.give("a.test:80", std::move(settled.near));
  settled.far.close();
  EXPECT_TRUE(runUntil(ioc, [&] { return pool.size() == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - given, limits::idleWatchDelay);

  // The pool keeps the places of connections that left for the next ones;
  // one given in the place of a watched connection is watched afresh.
  Loopback::Pair again = loopback.connect();
  pool.give("a.test:80", std::move(again.near));
  again.far.close();
  EXPECT_TRUE(runUntil(ioc, [&] { return pool.size() == 0; }));
}

TEST(IdleConnections, BeyondItsBoundTheLongestIdleIsClosed) {
  asio::io_context ioc;
  Loopback loopback(ioc);
  IdleConnections pool(ioc, 2, std::chrono::seconds(90));
  std::vector<Loopback::Pair> pairs = connectMany(loopback, 3);
  const unsigned short newest = portOf(pairs[2].near);
  pool.give("a.test:80", std::move(pairs[0].near));
  pool.give("b.test:80", std::move(pairs[1].near));
  pool.give("b.test:80", std::move(pairs[2].near));
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_TRUE(closedByPool(pairs[0].far));
  EXPECT_FALSE(pool.take("a.test:80").has_value());
  EXPECT_EQ(portOf(pool.take("b.test:80")), newest);

  IdleConnections none(ioc, 0, std::chrono::seconds(90));
  none.give("a.test:80", std::move(loopback.connect().near));
  EXPECT_EQ(none.size(), 0u);
}

// Each connection is closed once it has idled for the lifetime, the one
// given later later.
TEST(IdleConnections, ConnectionsIdleForTheirLifetimeAtMost) {
  asio::io_context ioc;
  Loopback loopback(ioc);
  const auto lifetime = std::chrono::milliseconds(300);
  IdleConnections pool(ioc, 4, lifetime);
  Loopback::Pair first = loopback.connect();
  Loopback::Pair second = loopback.connect();
  const unsigned short secondPort = portOf(second.near);
  const auto start = std::chrono::steady_clock::now();
  pool.give("a.test:80", std::move(first.near));
  const auto secondGiven = std::chrono::steady_clock::now() + lifetime / 2;
  EXPECT_TRUE(runUntil(ioc, [&] { return std::chrono::steady_clock::now() >= secondGiven; }));
  pool.give("a.test:80", std::move(second.near));
  EXPECT_TRUE(runUntil(ioc, [&] { return pool.size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, lifetime);
  EXPECT_TRUE(closedByPool(first.far));
  // What remains is the later one, not yet at its end.
  std::optional<Socket> kept = pool.take("a.test:80");
  EXPECT_EQ(portOf(kept), secondPort);
  pool.give("a.test:80", std::move(*kept));
  EXPECT_TRUE(runUntil(ioc, [&] { return pool.size() == 0; }));
  EXPECT_TRUE(closedByPool(second.far));
}

struct CloseIdleCase {
  std::size_t asked;
  std::size_t closed;
};

TEST(IdleConnections, CloseIdleClosesTheLongestIdleFirst) {
  const std::vector<CloseIdleCase> cases = {{0, 0}, {2, 2}, {3, 3}, {5, 3}};
  for (const CloseIdleCase& c : cases) {
    SCOPED_TRACE(c.asked);
    asio::io_context ioc;
    Loopback loopback(ioc);
    IdleConnections pool(ioc, 8, std::chrono::seconds(90));
    std::vector<Loopback::Pair> pairs;
    for (int i = 0; i < 3; ++i) {
      pairs.push_back(loopback.connect());
      pool.give("a.test:80", std::move(pairs.back().near));
    }
    EXPECT_EQ(pool.closeIdle(c.asked), c.closed);
    EXPECT_EQ(pool.size(), 3 - c.closed);
    for (std::size_t i = 0; i < c.closed; ++i) EXPECT_TRUE(closedByPool(pairs[i].far)) << i;
    for (std::size_t i = c.closed; i < 3; ++i) {
      EXPECT_EQ(portOf(pool.take("a.test:80")),
                pairs[2 - (i - c.closed)].far.remote_endpoint().port());
    }
  }
}

// The pool's end closes what it holds; watches and the timer that complete
// after it find nobody.
TEST(IdleConnections, DestroyedPoolClosesItsConnections) {
  asio::io_context ioc;
  Loopback loopback(ioc);
  Loopback::Pair pair = loopback.connect();
  {
    IdleConnections pool(ioc, 4, std::chrono::milliseconds(50));
    pool.give("a.test:80", std::move(pair.near));
    ioc.poll();
  }
  EXPECT_TRUE(closedByPool(pair.far));
  ioc.restart();
  ioc.run();  // returns: nothing of the pool is left waiting
}

}  // namespace
}  // namespace lumaro

// Tests of the registry of a thread's connections: which connections the
// shedding takes, in which order, and what the drain waits for; then the
// same through real sessions on loopback sockets.
#include "lumaro/http/session_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include "lumaro/conversion_threads.h"
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/memory_budget.h"
#include "lumaro/fetch/fetch.h"
#include "lumaro/http/idle_sweep.h"
#include "lumaro/http/service_test_support.h"
#include "lumaro/http/session.h"
#include "lumaro/testing/http_client.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using Clock = SessionRegistry::Clock;

// Records what the registry asks of it; closing leaves the registry, as a
// session does.
class FakeConnection : public LiveConnection {
 public:
  FakeConnection(SessionRegistry& registry, std::string name, std::vector<std::string>& log)
      : registry_(registry), name_(std::move(name)), log_(log) {
    registry_.add(this);
  }
  void closeAfterAnswer() override { log_.push_back("drain " + name_); }
  void closeIdle() override {
    log_.push_back("close " + name_);
    registry_.remove(this);
  }
  void idleTimedOut() override {
    log_.push_back("time out " + name_);
    registry_.remove(this);
  }
  void abandonFetch() override { log_.push_back("abandon " + name_); }

 private:
  SessionRegistry& registry_;
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(SessionRegistryTest, ClosesTheLongestIdleFirstAndNeverABusyOne) {
  SessionRegistry registry;
  std::vector<std::string> log;
  FakeConnection a(registry, "a", log), b(registry, "b", log), c(registry, "c", log),
      d(registry, "d", log);
  // One start time plus whole-second offsets gives each wait a distinct age without sleeping.
  const Clock::time_point t0 = Clock::now();
  registry.markIdle(&b, t0);
  registry.markIdle(&a, t0 + 1s);
  registry.markIdle(&c, t0 + 2s);
  // b takes a request and waits again: now the most recently idle.
  registry.markBusy(&b);
  // The idle list is now a, c, b, because markIdle appends at the end and does not sort by time.
  registry.markIdle(&b, t0 + 3s);
  EXPECT_EQ(registry.closeIdle(2), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"close a", "close c"}));
  // The count is an upper bound: only b is still idle, so asking for five closes one.
  EXPECT_EQ(registry.closeIdle(5), 1u);
  EXPECT_EQ(registry.closeIdle(5), 0u) << "d is busy";
  EXPECT_EQ(log.back(), "close b");
  EXPECT_EQ(registry.withClient(), 1u);
  registry.remove(&d);
}

TEST(SessionRegistryTest, ReportsIdleAgesAndSparesThoseIdleSinceTheCutoff) {
  SessionRegistry registry;
  std::vector<std::string> log;
  FakeConnection a(registry, "a", log), b(registry, "b", log), c(registry, "c", log);
  const Clock::time_point t0 = Clock::now();
  registry.markIdle(&a, t0);
  registry.markIdle(&b, t0 + 5s);
  registry.markIdle(&c, t0 + 9s);
  EXPECT_EQ(registry.idleSince(2), (std::vector<Clock::time_point>{t0, t0 + 5s}));
  EXPECT_EQ(registry.idleSince(9).size(), 3u);
  // Idle since the cutoff or later: spared, however many were asked for.
  EXPECT_EQ(registry.closeIdle(3, t0 + 5s), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"close a"}));
  EXPECT_EQ(registry.closeIdle(3, t0 + 9s), 1u);
  EXPECT_EQ(log.back(), "close b");
  EXPECT_EQ(registry.idleSince(9), (std::vector<Clock::time_point>{t0 + 9s}));
  registry.remove(&c);
}

// The idle deadline ends every connection idle since before the cutoff, as
// timed out, not shed, and leaves the busy and the more recent ones.
TEST(SessionRegistryTest, EndsEveryConnectionIdleSinceBeforeTheCutoff) {
  SessionRegistry registry;
  std::vector<std::string> log;
  FakeConnection a(registry, "a", log), b(registry, "b", log), c(registry, "c", log),
      busy(registry, "busy", log);
  const Clock::time_point t0 = Clock::now();
  registry.markIdle(&b, t0);
  registry.markIdle(&a, t0 + 1s);
  registry.markIdle(&c, t0 + 5s);
  EXPECT_EQ(registry.endIdleBefore(t0), 0u) << "idle since the cutoff itself is spared";
  EXPECT_EQ(registry.endIdleBefore(t0 + 5s), 2u);
  EXPECT_EQ(log, (std::vector<std::string>{"time out b", "time out a"}));
  EXPECT_EQ(registry.idle(), 1u);
  EXPECT_EQ(registry.endIdleBefore(Clock::time_point::max()), 1u);
  EXPECT_EQ(log.back(), "time out c");
  EXPECT_EQ(registry.withClient(), 1u);
  registry.remove(&busy);
}

TEST(IdleSweepTest, LooksAnEighthOfTheDeadlineApartWithinBounds) {
  EXPECT_EQ(IdleSweep::interval(75s), 1s);
  EXPECT_EQ(IdleSweep::interval(4s), 500ms);
  EXPECT_EQ(IdleSweep::interval(1ms), 10ms);
}

TEST(SessionRegistryTest, AbandonsDepartedFetchesOldestFirstAndEachOnce) {
  SessionRegistry registry;
  std::vector<std::string> log;
  FakeConnection a(registry, "a", log), b(registry, "b", log), c(registry, "c", log),
      idle(registry, "idle", log);
  const Clock::time_point t0 = Clock::now();
  // Clients leave in another order than their fetches began.
  registry.markDeparted(&b, t0 + 2s);
  registry.markDeparted(&c, t0 + 3s);
  registry.markDeparted(&a, t0 + 1s);
  registry.markIdle(&idle, t0);
  EXPECT_EQ(registry.withClient(), 1u);
  EXPECT_EQ(registry.departed(), 3u);
  EXPECT_EQ(registry.abandonable(), 3u);
  EXPECT_EQ(registry.abandonDeparted(2), 2u);
  EXPECT_EQ(registry.abandonable(), 1u);
  EXPECT_EQ(registry.abandonDeparted(5), 1u);
  EXPECT_EQ(registry.abandonDeparted(5), 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"abandon a", "abandon b", "abandon c"}));
  EXPECT_EQ(registry.departed(), 3u) << "abandoned fetches stay until they end";
  for (FakeConnection* connection : {&a, &b, &c, &idle}) registry.remove(connection);
  EXPECT_EQ(registry.departed(), 0u);
  EXPECT_EQ(registry.withClient(), 0u);
}

TEST(SessionRegistryTest, TheDrainWaitsOnlyForConnectionsWithAClient) {
  SessionRegistry registry;
  std::vector<std::string> log;
  FakeConnection busy(registry, "busy", log), idle(registry, "idle", log),
      gone(registry, "gone", log);
  registry.markIdle(&idle);
  registry.markDeparted(&gone, Clock::now());
  // A counter rather than a flag, so that a second call of the callback would show.
  int emptied = 0;
  // Two connections still have a client here, so the callback is stored and not yet called.
  registry.drain([&] { ++emptied; });
  EXPECT_EQ(log, (std::vector<std::string>{"drain busy", "drain idle"}));
  registry.remove(&idle);
  EXPECT_EQ(emptied, 0);
  // The last client leaves while its fetch runs: nobody waits for it.
  registry.markDeparted(&busy, Clock::now());
  EXPECT_EQ(emptied, 1);
  // Both removals check again for an empty registry, but the callback was cleared when it ran, so
  // the count stays at 1.
  registry.remove(&busy);
  registry.remove(&gone);
  EXPECT_EQ(emptied, 1);
}

// A fetch that answers only when the test says, keeping each request's
// abandon signal.
class HeldFetch : public Fetch {
 public:
  void get(std::string, Callback done, AbandonSignal abandoned) override {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back({std::move(done), std::move(abandoned)});
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  AbandonSignal signal(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.at(i).abandoned;
  }
  void answer(std::size_t i) {
    Callback done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done = std::move(held_.at(i).done);
    }
    FetchOutcome outcome;
    outcome.StatusCode = 200;
    outcome.ContentType = "image/gif";
    outcome.Body = "GIF89a";
    done(std::move(outcome));
  }
  void dropAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
  }

 private:
  struct Held {
    Callback done;
    AbandonSignal abandoned;
  };
  std::mutex mutex_;
  std::vector<Held> held_;
};

// A fetch that answers before it returns, on the thread that asked, with the
// URL it was asked for: as a refusal made at once, or a fetch that fails
// before it starts, reaches its connection.
// Answers inside get(), and notes how deeply gets nested: an answer
// written at once must not begin the next request inside the fetch that
// made it.
class InlineFetch : public Fetch {
 public:
  void get(std::string url, Callback done, AbandonSignal) override {
    ++depth_;
    deepest_ = std::max(deepest_, depth_);
    FetchOutcome outcome;
    outcome.StatusCode = 200;
    outcome.ContentType = "text/plain";
    outcome.Body = std::move(url);
    done(std::move(outcome));
    --depth_;
  }
  // Read on the shard's thread only.
  int deepest() const { return deepest_; }

 private:
  int depth_ = 0;
  int deepest_ = 0;
};

// Sessions on real sockets, served by one thread as a shard is; the test
// reaches the registry only through that thread. The fetch is held for the
// test to answer, or answers at once (inlineAnswers).
class SessionsOnLoopback : public ::testing::Test {
 protected:
  explicit SessionsOnLoopback(bool inlineAnswers = false)
      : inlineAnswers_(inlineAnswers),
        work_(ioc_.get_executor()),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SessionsOnLoopback() override {
    ioc_.stop();
    thread_.join();
    registry_.tearDown();
    // Sessions that a held fetch keeps alive go while their sockets' thread
    // still exists.
    fetch_.dropAll();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // Runs work on the sessions' thread and blocks for its result. Called on that thread itself, it
  // would wait for ever for a task that cannot start.
  template <typename Work>
  auto onShard(Work work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(ioc_, [&task] { task(); });
    return result.get();
  }

  HeldFetch fetch_;
  InlineFetch inlineFetch_;
  SessionRegistry registry_;
  ConversionThreads converters_{1};
  MemoryBudget budget_{std::uint64_t{1} << 30};

 private:
  void accept() {
    acceptor_.async_accept(
        [this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
          if (ec) return;
          Fetch& seam = inlineAnswers_ ? static_cast<Fetch&>(inlineFetch_) : fetch_;
          startSession(std::move(socket), {seam, registry_, converters_, budget_});
          accept();
        });
  }

  const bool inlineAnswers_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST_F(SessionsOnLoopback, ADepartedClientsFetchIsAbandonedItsAnswerDropped) {
  using testing::WatchedClient;
  WatchedClient leaving(port());
  ASSERT_TRUE(leaving.send(testing::postRequest("/process", testing::imgBody("http://a/x.gif"))));
  // Waiting for this fetch before the second client connects fixes the indexes: 0 is leaving's, 1
  // is staying's.
  ASSERT_TRUE(testing::eventually([&] { return fetch_.count() == 1; }));
  WatchedClient staying(port());
  ASSERT_TRUE(staying.send(testing::postRequest("/process", testing::imgBody("http://b/y.gif"))));
  ASSERT_TRUE(testing::eventually([&] { return fetch_.count() == 2; }));
  leaving.closeNow();
  // The session notices the closed socket on its own thread at some later moment, so the test
  // polls.
  ASSERT_TRUE(
      testing::eventually([&] { return onShard([&] { return registry_.departed(); }) == 1; }));

  EXPECT_EQ(onShard([&] { return registry_.abandonDeparted(5); }), 1u);
  EXPECT_TRUE(fetch_.signal(0)->load());
  EXPECT_FALSE(fetch_.signal(1)->load()) << "a client that stays keeps its fetch";

  // This answer has no client to go to; its arrival ends the fetch, which takes the session out of
  // the registry.
  fetch_.answer(0);
  EXPECT_TRUE(
      testing::eventually([&] { return onShard([&] { return registry_.departed(); }) == 0; }));
  fetch_.answer(1);
  EXPECT_TRUE(staying.receivedWithin("GIF89a", 20s)) << staying.received();
}

TEST_F(SessionsOnLoopback, SheddingClosesOnlyConnectionsWithoutARequest) {
  using testing::WatchedClient;
  WatchedClient idle(port());
  WatchedClient answered(port());
  WatchedClient begun(port());
  WatchedClient waiting(port());
  ASSERT_TRUE(answered.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(begun.send("GET /nowh"));
  ASSERT_TRUE(waiting.send(testing::postRequest("/process", testing::imgBody("http://a/x.gif"))));
  ASSERT_TRUE(testing::eventually([&] { return fetch_.count() == 1; }));
  ASSERT_TRUE(
      testing::eventually([&] { return onShard([&] { return registry_.withClient(); }) == 4; }));
  ASSERT_TRUE(answered.receivedWithin("404 page not found", 20s));  // and is idle again

  // Ten may go, but only idle, which sent nothing, and answered, which waits for its next request,
  // stand as idle. begun has sent part of a head and waiting has a fetch running.
  EXPECT_EQ(onShard([&] { return registry_.closeIdle(10); }), 2u);
  EXPECT_TRUE(idle.closedWithin(20s));
  EXPECT_TRUE(answered.closedWithin(20s));
  EXPECT_EQ(onShard([&] { return registry_.withClient(); }), 2u);
  // Completes the split request line to "GET /nowhere", which shows that the shedding left the
  // half-read request intact.
  ASSERT_TRUE(begun.send("ere HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(begun.receivedWithin("404 page not found", 20s));
  fetch_.answer(0);
  EXPECT_TRUE(waiting.receivedWithin("GIF89a", 20s));
}

// An answer made on the session's own thread is taken there at once. Made
// while the session still reads ahead, it waits for that read to end, and
// the request read ahead meanwhile is answered after it, in order.
TEST_F(SessionsOnLoopback, AnAnswerMadeOnTheShardWaitsForTheReadAheadAndKeepsOrder) {
  testing::TestConnection client(port());
  ASSERT_TRUE(client.send(testing::postRequest("/process", testing::imgBody("http://a/1.gif"))));
  ASSERT_TRUE(testing::eventually([&] { return fetch_.count() == 1; }));
  ASSERT_TRUE(client.send(testing::postRequest("/process", testing::imgBody("http://a/2.gif"))));
  onShard([&] {
    fetch_.answer(0);
    return 0;
  });
  std::optional<testing::RawResponse> first = client.read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->StatusCode, 200);
  EXPECT_EQ(first->Body, "GIF89a");
  ASSERT_TRUE(testing::eventually([&] { return fetch_.count() == 2; }))
      << "the request read ahead is handled once the first is answered";
  onShard([&] {
    fetch_.answer(1);
    return 0;
  });
  std::optional<testing::RawResponse> second = client.read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Body, "GIF89a");
  EXPECT_EQ(onShard([&] { return registry_.withClient(); }), 1u);
}

class InlineAnswers : public SessionsOnLoopback {
 protected:
  InlineAnswers() : SessionsOnLoopback(true) {}
};

// Every fetch completes before processHandler returns, so each answer is
// taken inside the handling of its own request. Pipelined requests, in one
// send and so parsed from one buffer, come back whole and in order, and the
// connection carries on; a HEAD among them gets its head alone.
TEST_F(InlineAnswers, PipelinedRequestsAnsweredAtOnceKeepTheirOrder) {
  testing::TestConnection client(port());
  std::string pipelined;
  constexpr int requests = 20;
  for (int i = 0; i < requests; ++i) {
    pipelined += testing::postRequest("/process", testing::imgBody("http://a/" + std::to_string(i)));
  }
  pipelined += "HEAD /process/ HTTP/1.1\r\nHost: x\r\n\r\n";
  pipelined += testing::postRequest("/process", testing::imgBody("http://a/last"));
  ASSERT_TRUE(client.send(pipelined));
  for (int i = 0; i < requests; ++i) {
    SCOPED_TRACE(i);
    std::optional<testing::RawResponse> answer = client.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->StatusCode, 200);
    EXPECT_EQ(answer->Body, "http://a/" + std::to_string(i));
  }
  std::optional<testing::RawResponse> head = client.read(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->StatusCode, 404);
  EXPECT_TRUE(head->Body.empty());
  std::optional<testing::RawResponse> last = client.read();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Body, "http://a/last");
  // And the connection still serves a request sent on its own.
  ASSERT_TRUE(client.send(testing::postRequest("/process", testing::imgBody("http://a/again"))));
  std::optional<testing::RawResponse> again = client.read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Body, "http://a/again");
  EXPECT_EQ(onShard([&] { return registry_.withClient(); }), 1u);
  EXPECT_EQ(onShard([&] { return registry_.idle(); }), 1u);
  EXPECT_EQ(onShard([&] { return inlineFetch_.deepest(); }), 1)
      << "a request began inside the fetch that answered the one before it";
}

// A request whose answer is made at once and whose body runs on past the
// first JSON value: the rest is drained before the answer, the connection
// stays alive.
TEST_F(InlineAnswers, AnAnswerMadeAtOnceStillDrainsTheRestOfItsBody) {
  testing::TestConnection client(port());
  const std::string body = testing::imgBody("http://a/x") + std::string(40000, ' ');
  ASSERT_TRUE(client.send(testing::postRequest("/process", body)));
  std::optional<testing::RawResponse> answer = client.read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Body, "http://a/x");
  EXPECT_FALSE(answer->hasHeader("Connection"));
  ASSERT_TRUE(client.send(testing::postRequest("/process", testing::imgBody("http://a/y"))));
  std::optional<testing::RawResponse> next = client.read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Body, "http://a/y");
}

}  // namespace
}  // namespace lumaro

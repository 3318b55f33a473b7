// The same upstream faults through both clients: the plain client of
// plain-http hops and libcurl. What a client of the service sees follows
// from the outcome's failure, status and body, so those must be equal; the
// cause, which the log and metrics carry, must be of the same kind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/fetch/fetcher.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/loopback_fetching.h"

namespace lumaro {
namespace {

using testing::FakeUpstream;
using testing::SeenRequest;
using testing::UpstreamReply;

// One shard on the test's thread, with the client chosen.
class Shard {
 public:
  explicit Shard(bool curlOnly, std::shared_ptr<MemoryBudget> budget = nullptr)
      : fetcher_(ioc_, ProxyEnv{}, 4, std::move(budget), settingsFor(curlOnly)) {}

  FetchOutcome fetch(const std::string& url) {
    std::optional<FetchOutcome> got;
    fetcher_.get(
        url, [&got](FetchOutcome outcome) { got = std::move(outcome); }, nullptr);
    // Until the outcome: pooled connections keep the io_context busy.
    ioc_.restart();
    while (!got && ioc_.run_one() > 0) {
    }
    return got ? std::move(*got) : FetchOutcome{};
  }

  std::size_t closeIdleUpstreams() { return fetcher_.closeIdleUpstreams(); }

 private:
  static FetchSettings settingsFor(bool curlOnly) {
    FetchSettings settings = testing::loopbackFetching();
    settings.CurlOnly = curlOnly;
    return settings;
  }

  boost::asio::io_context ioc_;
  Fetcher fetcher_;
};

UpstreamReply raw(std::string bytes, bool reset = false) {
  UpstreamReply reply;
  reply.Raw = std::move(bytes);
  reply.UseRaw = true;
  reply.Reset = reset;
  return reply;
}

const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n";

struct FaultCase {
  const char* what;
  UpstreamReply reply;
  std::optional<FetchFailure> failure;  // empty: the fetch succeeds
  std::string body;                     // with success, what it reads
};

std::vector<FaultCase> faultCases() {
  const std::string bigField = "X-Padding: " + std::string(70 * 1000, 'p') + "\r\n";
  return {
      {"reset inside the head", raw(okHead + "Content-Le", true), FetchFailure::noAnswer, ""},
      {"reset inside the body", raw(okHead + "Content-Length: 100\r\n\r\n0123456789", true),
       FetchFailure::read, ""},
      {"a Content-Length longer than the body, then a close",
       raw(okHead + "Content-Length: 100\r\n\r\n0123456789"), FetchFailure::read, ""},
      {"a body longer than its Content-Length", raw(okHead + "Content-Length: 5\r\n\r\n0123456789"),
       std::nullopt, "01234"},
      {"a body framed by the close", raw(okHead + "\r\nto the end"), std::nullopt, "to the end"},
      {"HTTP/1.0 framed by the close", raw("HTTP/1.0 200 OK\r\n\r\nold"), std::nullopt, "old"},
      {"an interim answer first",
       raw("HTTP/1.1 100 Continue\r\n\r\n" + okHead + "Content-Length: 2\r\n\r\nok"), std::nullopt,
       "ok"},
      {"chunks", raw(okHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
       std::nullopt, "abcde"},
      {"a chunk size that is no number",
       raw(okHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\nde\r\n0\r\n\r\n"),
       FetchFailure::read, ""},
      {"chunks cut off", raw(okHead + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc"),
       FetchFailure::read, ""},
      {"a 70 KB header", raw(okHead + bigField + "Content-Length: 1\r\n\r\nx"), FetchFailure::noAnswer,
       ""},
      {"no HTTP at all", raw("SSH-2.0-OpenSSH_9.2\r\n\r\n"), FetchFailure::noAnswer, ""},
      {"a closed connection and no answer", raw(""), FetchFailure::noAnswer, ""},
      // Heads that Beast refuses and libcurl reads: the plain client leaves
      // them to curl, so both answer alike.
      {"a bare LF ends each line",
       raw("HTTP/1.1 200 OK\nContent-Type: image/png\nContent-Length: 2\n\nok"), std::nullopt,
       "ok"},
      {"Content-Length beside chunked",
       raw(okHead + "Content-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"),
       std::nullopt, "ok"},
      {"two Content-Lengths that differ",
       raw(okHead + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nok"), FetchFailure::read, ""},
      {"the same Content-Length twice",
       raw(okHead + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nok"), std::nullopt, "ok"},
      {"a folded field", raw(okHead + "X-A: 1\r\n  2\r\nContent-Length: 2\r\n\r\nok"), std::nullopt,
       "ok"},
      {"a space before a field's colon", raw(okHead + "X-A : 1\r\nContent-Length: 2\r\n\r\nok"),
       std::nullopt, "ok"},
      {"an HTTP/2 status line", raw("HTTP/2 200\r\nContent-Length: 2\r\n\r\nok"), std::nullopt,
       "ok"},
      {"a status line without a reason", raw("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"),
       std::nullopt, "ok"},
      {"a four-digit status", raw("HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok"),
       FetchFailure::noAnswer, ""},
      {"a control character in a value",
       raw(okHead + "X-A: a\x01"
                    "b\r\nContent-Length: 2\r\n\r\nok"),
       std::nullopt, "ok"},
      {"a Content-Length with a plus sign", raw(okHead + "Content-Length: +2\r\n\r\nok"),
       std::nullopt, "ok"},
      {"a Content-Length past 64 bits",
       raw(okHead + "Content-Length: 99999999999999999999999\r\n\r\nok"), std::nullopt, "ok"},
      // Heads both read.
      {"gzip before chunked",
       raw(okHead + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"), std::nullopt,
       "ok"},
      {"a chunk extension",
       raw(okHead + "Transfer-Encoding: chunked\r\n\r\n2;a=b\r\nok\r\n0\r\n\r\n"), std::nullopt,
       "ok"},
      {"UTF-8 in a value", raw(okHead + "X-A: \xc3\xa9\r\nContent-Length: 2\r\n\r\nok"),
       std::nullopt, "ok"},
      {"a 404", raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), FetchFailure::non200,
       ""},
  };
}

// Both clients, each fault: the same failure, status and body, and the
// same cause.
TEST(PlainFaults, BothClientsAnswerEachFaultAlike) {
  for (const FaultCase& c : faultCases()) {
    SCOPED_TRACE(c.what);
    FakeUpstream upstream([&c](const SeenRequest&) { return c.reply; });
    Shard plain(false);
    Shard curl(true);
    const FetchOutcome byPlain = plain.fetch(upstream.url("/x"));
    const FetchOutcome byCurl = curl.fetch(upstream.url("/x"));
    EXPECT_EQ(byPlain.Failure, c.failure) << (byPlain.Detail ? byPlain.Detail->message() : "");
    EXPECT_EQ(byCurl.Failure, c.failure) << (byCurl.Detail ? byCurl.Detail->message() : "");
    EXPECT_EQ(byPlain.StatusCode, byCurl.StatusCode);
    EXPECT_EQ(byPlain.Body, byCurl.Body);
    if (!c.failure) {
      EXPECT_EQ(byPlain.Body, c.body);
    }
    EXPECT_EQ(byPlain.Cause, byCurl.Cause)
        << (byPlain.Detail ? byPlain.Detail->message() : "") << " / "
        << (byCurl.Detail ? byCurl.Detail->message() : "");
  }
}

// A port where nothing listens: refused, by both, as a fetch failure.
TEST(PlainFaults, ARefusedConnectionFailsTheFetch) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);  // the port is free now, and nothing listens on it
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  for (bool curlOnly : {false, true}) {
    SCOPED_TRACE(curlOnly ? "curl" : "plain");
    Shard shard(curlOnly);
    const FetchOutcome outcome = shard.fetch(url);
    EXPECT_EQ(outcome.Failure, FetchFailure::noAnswer);
    EXPECT_EQ(outcome.Cause, Cause::connectRefused);
  }
}

// A gzip body that inflates far past the budget stops as a read failure.
TEST(PlainFaults, AGzipBombStopsAtTheBudget) {
  UpstreamReply bomb =
      testing::okReply("image/png", testing::gzipCompress(std::string(64 << 20, 'z')));
  bomb.Headers.push_back({"Content-Encoding", "gzip"});
  FakeUpstream upstream([&bomb](const SeenRequest&) { return bomb; });
  for (bool curlOnly : {false, true}) {
    SCOPED_TRACE(curlOnly ? "curl" : "plain");
    Shard shard(curlOnly, std::make_shared<MemoryBudget>(BudgetShape{4 << 20, 0, 0}));
    const FetchOutcome outcome = shard.fetch(upstream.url("/bomb"));
    EXPECT_EQ(outcome.Failure, FetchFailure::read);
    EXPECT_EQ(outcome.Cause, Cause::neverFits);
  }
}

struct PoolCase {
  const char* what;
  UpstreamReply first;                  // the answer to the first request
  UpstreamReply second;                 // and to the second, on the connection kept, if any
  std::optional<FetchFailure> failure;  // of the second fetch
  int connections;                      // accepted for both
};

// Two fetches in turn. A connection kept alive carries both; one the
// upstream closed, or said it would close, is not used again. A kept
// connection that the upstream drops at the second request without a byte
// of answer is replaced once, and the fetch succeeds on the fresh one; once
// a byte of the answer came, the fetch fails and is not repeated.
TEST(PlainFaults, ConnectionsArePooledWhileKeptAliveAndReplacedOnceFoundDead) {
  const UpstreamReply ok = testing::okReply("image/png", "abc");
  UpstreamReply closing = ok;
  closing.Close = true;
  const std::vector<PoolCase> cases = {
      {"kept alive", ok, ok, std::nullopt, 1},
      {"Connection: close", closing, ok, std::nullopt, 2},
      {"closed without a word", raw(okHead + "Content-Length: 3\r\n\r\nabc"), ok, std::nullopt, 2},
      // The bytes beyond the body stay behind with the connection, not in
      // the receive buffer the next hop is given.
      {"more than declared", raw(okHead + "Content-Length: 3\r\n\r\nabcHTTP/1.1 500 No\r\n\r\n"),
       ok, std::nullopt, 2},
      {"closed at the second request before any answer", ok, raw(""), std::nullopt, 2},
      {"closed inside the second answer", ok, raw(okHead + "Content-Le"), FetchFailure::noAnswer, 1},
  };
  for (const PoolCase& c : cases) {
    for (bool curlOnly : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (curlOnly ? ", curl" : ", plain"));
      std::atomic<int> seen{0};
      FakeUpstream upstream([&](const SeenRequest&) {
        const int request = ++seen;
        return request == 1 ? c.first : request == 2 ? c.second : ok;
      });
      Shard shard(curlOnly);
      const FetchOutcome first = shard.fetch(upstream.url("/x"));
      ASSERT_FALSE(first.Failure) << first.Detail->message();
      EXPECT_EQ(first.Body, "abc");
      const FetchOutcome again = shard.fetch(upstream.url("/x"));
      EXPECT_EQ(again.Failure, c.failure) << (again.Detail ? again.Detail->message() : "");
      if (!c.failure) {
        EXPECT_EQ(again.Body, "abc");
      }
      EXPECT_EQ(upstream.connectionCount(), c.connections);
    }
  }
}

// When descriptors run short the shard gives up its idle upstream
// connections first: the next fetch connects afresh, and nothing fails.
TEST(PlainFaults, IdleUpstreamConnectionsCanBeClosedAtOnce) {
  FakeUpstream upstream([](const SeenRequest&) { return testing::okReply("image/png", "abc"); });
  Shard shard(false);
  ASSERT_FALSE(shard.fetch(upstream.url("/x")).Failure);
  EXPECT_EQ(shard.closeIdleUpstreams(), 1u);
  EXPECT_EQ(shard.closeIdleUpstreams(), 0u);
  const FetchOutcome again = shard.fetch(upstream.url("/x"));
  ASSERT_FALSE(again.Failure) << again.Detail->message();
  EXPECT_EQ(again.Body, "abc");
  EXPECT_EQ(upstream.connectionCount(), 2);
}

// A head Beast refuses is read again by libcurl, once; later fetches from
// the same upstream go to libcurl at once.
TEST(PlainFaults, AnUpstreamWhoseHeadBeastRefusesIsLeftToCurl) {
  FakeUpstream upstream(
      [](const SeenRequest&) { return raw("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"); });
  Shard shard(false);
  for (std::size_t fetched = 1; fetched <= 3; ++fetched) {
    const FetchOutcome outcome = shard.fetch(upstream.url("/x"));
    ASSERT_FALSE(outcome.Failure) << outcome.Detail->message();
    EXPECT_EQ(outcome.Body, "ok");
    // The first fetch asked twice, each later one once.
    EXPECT_EQ(upstream.requests().size(), fetched + 1);
  }
}

// The client is chosen per hop: a redirect to a URL with user info moves
// to libcurl (which sends its Authorization), one from there back to plain
// http without it moves back, and the chain ends as one fetch.
TEST(PlainFaults, EachHopChoosesItsClient) {
  std::string base;
  FakeUpstream upstream([&base](const SeenRequest& request) {
    UpstreamReply reply;
    if (request.Target == "/first") {
      reply.StatusCode = 302;
      reply.Headers = {{"Location", "http://user:pw@" + base + "/second"}};
    } else if (request.Target == "/second") {
      reply.StatusCode = 302;
      reply.Headers = {{"Location", "http://" + base + "/third"}};
    } else {
      reply = testing::okReply("image/png", "end");
    }
    return reply;
  });
  base = upstream.address();
  Shard shard(false);
  const FetchOutcome outcome = shard.fetch(upstream.url("/first"));
  ASSERT_FALSE(outcome.Failure) << outcome.Detail->message();
  EXPECT_EQ(outcome.Body, "end");
  const std::vector<SeenRequest> seen = upstream.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "");
  EXPECT_EQ(seen[1].header("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(seen[2].header("Authorization"), "");
}

}  // namespace
}  // namespace lumaro

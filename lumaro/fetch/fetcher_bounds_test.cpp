// Tests of the bounds a fetch puts on its upstream: silence, the time to a
// complete head, and the size of a head and of its trailers. Real transfers
// to a scripted upstream on loopback, through a Fetcher and through the
// whole service.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/answer.h"
#include "lumaro/fetch/fetcher.h"
#include "lumaro/http/service_test_support.h"
#include "lumaro/limits.h"
#include "lumaro/testing/loopback_fetching.h"
#include "lumaro/testing/scripted_upstream.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPiece;
using testing::ScriptedUpstream;
using testing::UpstreamScript;
using Clock = std::chrono::steady_clock;

// Short enough for tests, long beside a loopback round trip.
constexpr std::chrono::milliseconds bound = 300ms;
// How late a bound may end its fetch: the shard looks at a quarter of it,
// and a loaded machine is slow.
constexpr std::chrono::milliseconds lateness = 1500ms;

FetchSettings boundedSettings(std::chrono::milliseconds idle = bound) {
  FetchSettings settings = testing::loopbackFetching();
  settings.UpstreamIdleTimeout = idle;
  return settings;
}

struct Timed {
  FetchOutcome outcome;
  std::chrono::milliseconds took;
};

Timed fetchTimed(const std::string& url, FetchSettings settings = boundedSettings()) {
  boost::asio::io_context ioc;
  Timed timed;
  const Clock::time_point start = Clock::now();
  {
    Fetcher fetcher(ioc, ProxyEnv{}, 4, nullptr, settings);
    bool arrived = false;
    fetcher.get(
        url,
        [&timed, &arrived](FetchOutcome outcome) {
          timed.outcome = std::move(outcome);
          arrived = true;
        },
        nullptr);
    // Until the outcome, not until the io_context runs dry: a pooled
    // connection is work for it while it idles.
    while (!arrived && ioc.run_one() > 0) {
    }
  }
  timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return timed;
}

std::string head(std::string_view fields) {
  return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n" + std::string(fields) + "\r\n";
}

// The same bytes, one piece every interval.
std::vector<ScriptedPiece> trickled(std::string_view bytes, std::size_t piece,
                                    std::chrono::milliseconds interval) {
  std::vector<ScriptedPiece> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    pieces.push_back({interval, std::string(bytes.substr(at, piece))});
  }
  return pieces;
}

// Scripts: the pieces, then silence, a close, or one piece again and again.
UpstreamScript silentAfter(std::vector<ScriptedPiece> pieces) {
  UpstreamScript script;
  script.Pieces = std::move(pieces);
  return script;
}

UpstreamScript closedAfter(std::vector<ScriptedPiece> pieces) {
  UpstreamScript script = silentAfter(std::move(pieces));
  script.Hang = false;
  return script;
}

UpstreamScript endlessAfter(std::vector<ScriptedPiece> pieces, std::string endless) {
  UpstreamScript script = silentAfter(std::move(pieces));
  script.Endless = std::move(endless);
  return script;
}

struct SilenceCase {
  const char* what;
  UpstreamScript script;
  std::optional<FetchFailure> failure;  // empty: the fetch succeeds
  std::string detail;                   // the failure's reason, or the body
};

// Silence fails the fetch wherever it falls: before the head and inside it
// as a fetch failure, inside the body as a read failure. A head trickled a
// byte at a time ends at the head's deadline; a body that keeps moving
// slowly, for longer than the bound, is read whole.
TEST(FetcherBounds, SilenceAndTheHeadDeadline) {
  const std::string body(1200, 'b');
  const std::vector<SilenceCase> cases = {
      {"silent before the status line", silentAfter({}), FetchFailure::noAnswer,
       "no complete answer head within 300 ms"},
      {"silent inside the head",
       silentAfter({{0ms, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n"}}), FetchFailure::noAnswer,
       "no complete answer head within 300 ms"},
      {"silent inside the body",
       silentAfter({{0ms, head("Content-Length: 1200\r\n") + "first bytes"}}), FetchFailure::read,
       "the upstream sent nothing for 300 ms"},
      {"silent after a chunk",
       silentAfter({{0ms, head("Transfer-Encoding: chunked\r\n") + "5\r\nfirst\r\n"}}),
       FetchFailure::read, "the upstream sent nothing for 300 ms"},
      {"a status line trickled a byte every 100 ms",
       silentAfter(trickled("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 1, 100ms)),
       FetchFailure::noAnswer, "no complete answer head within 300 ms"},
      {"a body that keeps moving for four times the bound", closedAfter([&] {
         std::vector<ScriptedPiece> pieces = trickled(body, 75, 75ms);
         pieces.insert(pieces.begin(), {0ms, head("Content-Length: 1200\r\n")});
         return pieces;
       }()),
       std::nullopt, body},
  };
  for (const SilenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUpstream upstream([&](const std::string&) { return c.script; });
    Timed timed = fetchTimed(upstream.url("/x"));
    if (!c.failure) {
      ASSERT_FALSE(timed.outcome.Failure) << timed.outcome.Detail->message();
      EXPECT_EQ(timed.outcome.Body, c.detail);
      EXPECT_GT(timed.took, 3 * bound);
      continue;
    }
    ASSERT_TRUE(timed.outcome.Failure) << "fetched: " << timed.outcome.Body;
    EXPECT_EQ(*timed.outcome.Failure, *c.failure);
    EXPECT_EQ(timed.outcome.Detail->message(), c.detail);
    EXPECT_GE(timed.took, bound);
    EXPECT_LT(timed.took, bound + lateness);
  }
}

// A chain of redirects whose hops each stay within the bound still has to
// bring its final head within it.
TEST(FetcherBounds, ARedirectChainMustBringItsFinalHeadWithinTheBound) {
  ScriptedUpstream upstream([](const std::string& target) {
    const int hop = target.size() > 1 ? std::stoi(target.substr(1)) : 0;
    return closedAfter({{150ms, "HTTP/1.1 302 Found\r\nLocation: /" + std::to_string(hop + 1) +
                                    "\r\nContent-Length: 0\r\n\r\n"}});
  });
  Timed timed = fetchTimed(upstream.url("/0"));
  ASSERT_TRUE(timed.outcome.Failure);
  EXPECT_EQ(*timed.outcome.Failure, FetchFailure::noAnswer);
  EXPECT_EQ(timed.outcome.Detail->message(), "no complete answer head within 300 ms");
  EXPECT_LT(timed.took, bound + lateness);
  EXPECT_LE(upstream.connectionCount(), 3);
}

// Zero turns the bounds off: an upstream slower than any bound is waited for.
TEST(FetcherBounds, ZeroWaitsForASlowUpstream) {
  ScriptedUpstream upstream([](const std::string&) {
    return closedAfter({{700ms, head("Content-Length: 2\r\n") + "ok"}});
  });
  Timed timed = fetchTimed(upstream.url("/x"), boundedSettings(0ms));
  ASSERT_FALSE(timed.outcome.Failure) << timed.outcome.Detail->message();
  EXPECT_EQ(timed.outcome.Body, "ok");
  EXPECT_GE(timed.took, 700ms);
}

struct SizeCase {
  const char* what;
  UpstreamScript script;
  std::optional<FetchFailure> failure;
  std::string detail;  // the failure's reason, or the body
};

// A head or trailers past their bound fail at once (a head as a fetch
// failure, trailers as a read failure); endless trailers end after a few
// dozen KiB, not when the client leaves.
TEST(FetcherBounds, HeadAndTrailersHaveTheirSize) {
  const std::string bigField = "X-Padding: " + std::string(70 * 1000, 'p') + "\r\n";
  const std::string nearlyBound = "X-Padding: " + std::string(60 * 1000, 'p') + "\r\n";
  std::string manyShort;
  for (int i = 0; i < 1200; ++i) manyShort += "X: 1\r\n";  // 7 KiB of text, 82 KiB counted
  const std::string chunkedHead = head("Transfer-Encoding: chunked\r\n");
  const std::vector<SizeCase> cases = {
      {"a 70 KB field", silentAfter({{0ms, head(bigField) + "x"}}), FetchFailure::noAnswer,
       "the answer's head is larger than 65536 bytes"},
      {"1,200 short fields", silentAfter({{0ms, head(manyShort + "Content-Length: 1\r\n") + "x"}}),
       FetchFailure::noAnswer, "the answer's head is larger than 65536 bytes"},
      {"a 60 KB field", closedAfter({{0ms, head(nearlyBound + "Content-Length: 1\r\n") + "x"}}),
       std::nullopt, "x"},
      {"an endless stream of interim answers",
       endlessAfter({},
                    "HTTP/1.1 100 Continue\r\nX-Padding: " + std::string(1000, 'p') + "\r\n\r\n"),
       FetchFailure::noAnswer, "the answer's head is larger than 65536 bytes"},
      {"endless trailers",
       endlessAfter({{0ms, chunkedHead + "3\r\nabc\r\n0\r\n"}},
                    "X-Trailer: " + std::string(1000, 't') + "\r\n"),
       FetchFailure::read, "the answer's trailers are larger than 65536 bytes"},
      {"trailers within the bound, one of white space",
       closedAfter({{0ms, chunkedHead + "3\r\nabc\r\n0\r\nX-Sum: 1\r\n   \r\nX-Late: 2\r\n\r\n"}}),
       std::nullopt, "abc"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUpstream upstream([&](const std::string&) { return c.script; });
    // No time bound: the size alone must end these.
    Timed timed = fetchTimed(upstream.url("/x"), boundedSettings(0ms));
    if (!c.failure) {
      ASSERT_FALSE(timed.outcome.Failure) << timed.outcome.Detail->message();
      EXPECT_EQ(timed.outcome.Body, c.detail);
      continue;
    }
    ASSERT_TRUE(timed.outcome.Failure) << "fetched: " << timed.outcome.Body;
    EXPECT_EQ(*timed.outcome.Failure, *c.failure);
    EXPECT_EQ(timed.outcome.Detail->message(), c.detail);
    EXPECT_LT(timed.took, lateness);
    // What was sent before the fetch ended: the bound, and what the
    // sockets' buffers took on top.
    EXPECT_LT(upstream.endlessBytesSent(), std::size_t{8} << 20);
  }
}

// Through the service: each bound gives the documented answer.
TEST(FetcherBounds, TheServiceAnswersEachBound) {
  ServerOptions options{1, 1};
  options.Fetching = boundedSettings();
  auto server = testing::startTestServer(options);
  ASSERT_TRUE(server);
  const struct {
    const char* what;
    UpstreamScript script;
    int status;
    std::string_view message;
  } cases[] = {
      {"silent before the head", silentAfter({}), 400, fetchFailedText},
      {"silent inside the body", silentAfter({{0ms, head("Content-Length: 100\r\n") + "part"}}),
       500, readFailedText},
      {"a 70 KB head", silentAfter({{0ms, head("X-Padding: " + std::string(70000, 'p') + "\r\n")}}),
       400, fetchFailedText},
      {"endless trailers",
       endlessAfter({{0ms, head("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n"}},
                    "X-Trailer: " + std::string(1000, 't') + "\r\n"),
       500, readFailedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUpstream upstream([&](const std::string&) { return c.script; });
    const Clock::time_point start = Clock::now();
    auto response =
        testing::postOnce(server->port(), "/process", testing::imgBody(upstream.url("/x")));
    testing::expectErrorAnswer(response, c.status, c.message);
    EXPECT_LT(Clock::now() - start, bound + lateness);
  }
}

}  // namespace
}  // namespace lumaro

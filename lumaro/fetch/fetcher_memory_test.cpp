// Tests of the Fetcher's body against the memory budget, and of abandoned
// fetches: real transfers to a fake upstream on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "lumaro/fetch/fetcher.h"
#include "lumaro/testing/eventually.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/loopback_fetching.h"
#include "lumaro/testing/threaded_fetcher.h"

namespace lumaro {
namespace {

using testing::eventually;
using testing::FakeUpstream;
using testing::Landing;
using testing::SeenRequest;
using testing::ThreadedFetcher;
using testing::UpstreamReply;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

// The low byte of i * 131 repeats every 256 bytes, and XOR with i >> 9 changes it every 512, so
// the whole repeats only every 128 KiB: byte 0 is 0, byte 512 is 1. A lost or doubled 100 KiB
// chunk therefore shifts the rest visibly instead of landing on equal bytes.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return bytes;
}

// Frames body as HTTP/1.1 chunks of at most 100 KiB, each size in bare hex. 3 MiB gives 30 chunks
// headed "19000" (102400 bytes) and one headed "12000" (73728 bytes). The zero chunk and the empty
// line after it end the body without trailers; an empty body yields just those.
std::string chunked(std::string_view body) {
  std::ostringstream out;
  for (std::size_t at = 0; at < body.size(); at += 100 * kib) {
    std::string_view chunk = body.substr(at, 100 * kib);
    out << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
  }
  out << "0\r\n\r\n";
  return out.str();
}

// Another lease first takes the whole budget, so the download can advance only as this thread
// gives memory back. Each round waits until the body is queued for room, then frees a little more,
// which makes it pause and resume many times on its way to the end.
TEST(FetcherMemoryTest, ADownloadThatWaitsForMemoryCompletesByteExact) {
  const std::string original = pattern(3 * mib);
  const struct {
    const char* title;
    UpstreamReply reply;
  } cases[] = {
      {"with a length", testing::okReply("image/x", original)},
      {"chunked, its buffer growing",
       [&] {
         UpstreamReply reply = testing::okReply("image/x", chunked(original));
         reply.Headers.push_back({"Transfer-Encoding", "chunked"});
         return reply;
       }()},
      {"gzip",
       [&] {
         UpstreamReply reply = testing::okReply("image/x", testing::gzipCompress(original));
         reply.Headers.push_back({"Content-Encoding", "gzip"});
         return reply;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    FakeUpstream upstream([&c](const SeenRequest&) { return c.reply; });
    auto budget = std::make_shared<MemoryBudget>(BudgetShape{8 * mib, 0, 0});
    // The rest of the service holds it all, and gives it back bit by bit.
    MemoryLease elsewhere = budget->open();
    ASSERT_TRUE(elsewhere.tryGrow(8 * mib));
    // Declared outside the shard's scope so that the outcome, and the charge it carries, can be
    // examined after the shard is destroyed.
    std::shared_ptr<Landing> landing;
    {
      ThreadedFetcher shard(4, budget);
      landing = shard.fetch(upstream.url("/big"));
      int waits = 0;
      while (!landing->done()) {
        // Either state ends the wait: after the last release the body may complete without queuing
        // again, and waiting for the queue alone would then time out.
        ASSERT_TRUE(eventually([&] { return landing->done() || budget->waiting() == 1; }));
        if (landing->done()) break;
        ++waits;
        // The min keeps the unsigned subtraction from wrapping on the last step: of 8192 KiB, 27
        // releases leave 92 KiB, and the 28th frees just those.
        elsewhere.shrinkTo(elsewhere.bytes() -
                           std::min<std::uint64_t>(elsewhere.bytes(), 300 * kib));
      }
      // The finished body is charged 3072 KiB, which takes at least 11 releases of 300 KiB, so
      // more than 3 is a loose floor that still proves repeated pauses.
      EXPECT_GT(waits, 3);
    }
    ASSERT_TRUE(landing->outcome);
    const FetchOutcome& outcome = *landing->outcome;
    ASSERT_FALSE(outcome.Failure) << outcome.Detail->message();
    // Compared as a bool so that a mismatch prints the size, not megabytes of binary.
    EXPECT_TRUE(outcome.Body == original) << outcome.Body.size() << " bytes";
    ASSERT_TRUE(outcome.BodyCharge);
    // The charge must match the decoded body exactly: no chunk framing, no compressed size and no
    // spare buffer capacity may remain in it.
    EXPECT_EQ(outcome.BodyCharge->bytes(), original.size());
  }
}

// A paused transfer gets no write callback, and here no memory is freed to wake it, so only the
// shard's periodic check can notice the signal.
TEST(FetcherMemoryTest, AnAbandonedFetchWaitingForMemoryIsCancelled) {
  const std::string original = pattern(1 * mib);
  FakeUpstream upstream(
      [&original](const SeenRequest&) { return testing::okReply("image/x", original); });
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{4 * mib, 0, 0});
  MemoryLease elsewhere = budget->open();
  ASSERT_TRUE(elsewhere.tryGrow(4 * mib));
  ThreadedFetcher shard(4, budget);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto landing = shard.fetch(upstream.url("/big"), abandoned);
  // Raising the signal before the body is queued would exercise cancellation in an earlier state.
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));
  abandoned->store(true);
  ASSERT_TRUE(eventually([&] { return landing->done(); }));
  EXPECT_TRUE(landing->outcome->Failure);
  EXPECT_EQ(budget->waiting(), 0u);
  // With the test's own lease emptied, whatever is still in use could only be a charge the failed
  // fetch left behind.
  elsewhere.shrinkTo(0);
  EXPECT_EQ(budget->inUse(), 0u);
}

// A body that waits for memory is held back by the service, not by its
// upstream: however long it waits, that is no silence.
TEST(FetcherMemoryTest, AWaitForMemoryIsNoSilence) {
  const std::string original = pattern(1 * mib);
  FakeUpstream upstream(
      [&original](const SeenRequest&) { return testing::okReply("image/x", original); });
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{4 * mib, 0, 0});
  MemoryLease elsewhere = budget->open();
  ASSERT_TRUE(elsewhere.tryGrow(4 * mib));
  FetchSettings settings = testing::loopbackFetching();
  settings.UpstreamIdleTimeout = std::chrono::milliseconds(200);
  ThreadedFetcher shard(4, budget, settings);
  auto landing = shard.fetch(upstream.url("/big"));
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));
  // Five times the 200 ms bound, so a clock that kept running during the pause would have failed
  // the fetch by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(landing->done()) << "ended while it waited for memory";
  // Frees 4 MiB for a 1 MiB body. Finishing intact shows that the connection survived the pause
  // and that the time spent waiting is not held against the upstream on resuming.
  elsewhere.shrinkTo(0);
  ASSERT_TRUE(eventually([&] { return landing->done(); }));
  ASSERT_FALSE(landing->outcome->Failure) << landing->outcome->Detail->message();
  EXPECT_TRUE(landing->outcome->Body == original);
}

// Sockets of this process connected to 127.0.0.1:port, from /proc/net/tcp
// (state 01, established).
int establishedTo(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Skips the row of column titles.
  std::getline(table, line);
  char wanted[16];
  // The kernel prints the address as a little-endian word in hex and the port as four upper-case
  // hex digits: port 8080 gives "0100007F:1F90", 13 characters and the terminator.
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Matching the remote column counts only the client's end; the upstream's accepted socket has
    // this port in its local column.
    if (remote == wanted && state == "01") ++count;
  }
  return count;
}

// The shard may keep up to 4 idle connections, so a count of zero afterwards shows that the
// cancelled one was closed, not pooled.
TEST(FetcherAbandonTest, AnAbandonedFetchIsCancelledAndItsConnectionClosed) {
  UpstreamReply silent;
  silent.Hang = true;
  UpstreamReply halfBody;
  halfBody.UseRaw = true;
  halfBody.Hang = true;
  // Only 400 of the promised 1000 bytes are sent, so the body can never complete by itself.
  halfBody.Raw = "HTTP/1.1 200 OK\r\nContent-Type: image/x\r\nContent-Length: 1000\r\n\r\n" +
                 std::string(400, 'h');
  const struct {
    const char* title;
    UpstreamReply reply;
    FetchFailure failure;
  } cases[] = {
      {"no answer yet", silent, FetchFailure::noAnswer},
      {"half a body", halfBody, FetchFailure::read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    FakeUpstream upstream([&c](const SeenRequest&) { return c.reply; });
    auto budget = std::make_shared<MemoryBudget>(BudgetShape{4 * mib, 0, 0});
    ThreadedFetcher shard(4, budget);
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto landing = shard.fetch(upstream.url("/hang"), abandoned);
    ASSERT_TRUE(eventually([&] { return establishedTo(upstream.port()) == 1; }));
    // An established socket does not yet mean that the request was sent; this makes sure the fetch
    // is waiting on the upstream.
    ASSERT_TRUE(eventually([&] { return upstream.requests().size() == 1; }));
    EXPECT_FALSE(landing->done());
    abandoned->store(true);
    ASSERT_TRUE(eventually([&] { return landing->done(); }));
    // The outcome may be handed over a moment before the socket is closed.
    EXPECT_TRUE(eventually([&] { return establishedTo(upstream.port()) == 0; }));
    // The shard is still running here, so the landing's fields are read under its mutex.
    std::lock_guard lock(landing->mutex);
    EXPECT_EQ(landing->calls, 1);
    EXPECT_EQ(landing->outcome->Failure, c.failure);
    EXPECT_EQ(budget->inUse(), 0u);
  }
}

// The signal is already up when the fetch is handed over, so it must be looked at before any
// connection is opened, and the callback must still run.
TEST(FetcherAbandonTest, AFetchAbandonedAtItsStartNeverConnects) {
  FakeUpstream upstream([](const SeenRequest&) { return testing::okReply("image/x", "x"); });
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{4 * mib, 0, 0});
  ThreadedFetcher shard(4, budget);
  auto abandoned = std::make_shared<std::atomic<bool>>(true);
  auto landing = shard.fetch(upstream.url("/x"), abandoned);
  ASSERT_TRUE(eventually([&] { return landing->done(); }));
  EXPECT_EQ(landing->outcome->Failure, FetchFailure::noAnswer);
  EXPECT_EQ(upstream.connectionCount(), 0);
}

// The counterpart of the cancellations: a signal that is present but never raised must not disturb
// the transfer. The 300 KiB body fits the free 4 MiB budget.
TEST(FetcherAbandonTest, AFetchWhoseSignalStaysDownRunsToItsEnd) {
  const std::string original = pattern(300 * kib);
  FakeUpstream upstream(
      [&original](const SeenRequest&) { return testing::okReply("image/x", original); });
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{4 * mib, 0, 0});
  ThreadedFetcher shard(4, budget);
  auto landing = shard.fetch(upstream.url("/x"), std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(eventually([&] { return landing->done(); }));
  ASSERT_FALSE(landing->outcome->Failure);
  EXPECT_TRUE(landing->outcome->Body == original);
}

}  // namespace
}  // namespace lumaro

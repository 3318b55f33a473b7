// Tests of the memory budget through the whole service: bodies that could
// never fit, gzip bombs, downloads that all wait, and small work passing
// large work that waits, in the budget and at the conversion threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/answer.h"
#include "lumaro/convert/convert.h"
#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/http/server.h"
#include "lumaro/http/service_test_support.h"
#include "lumaro/memory_budget.h"
#include "lumaro/process_handler.h"
#include "lumaro/testing/eventually.h"
#include "lumaro/testing/fake_fetch.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"

namespace lumaro {
namespace {

using testing::eventually;
using testing::FakeUpstream;
using testing::imgBody;
using testing::RawResponse;
using testing::SeenRequest;
using testing::TestConnection;
using testing::UpstreamReply;

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

// The caller keeps its own share of the budget, so a test can read inUse() and waiting() or hold
// leases while the server draws on the same object. The result is checked before use because a
// server that did not start comes back as null.
std::unique_ptr<RunningServer> startWith(std::shared_ptr<MemoryBudget> budget) {
  ServerOptions options{1, 1};
  options.Budget = std::move(budget);
  return testing::startTestServer(options);
}

// An ASSERT in a helper leaves only the helper, so the calling test goes on after a missing
// response; the check is there to guard the dereferences below it.
void expectReadFailure(const std::optional<RawResponse>& response) {
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->StatusCode, 500);
  EXPECT_EQ(response->Body, std::string(readFailedText) + "\n");
}

// Only labels the body: packed must already be gzip data, or the server would be handed a stream
// it cannot inflate.
UpstreamReply gzipReply(std::string packed) {
  UpstreamReply reply = testing::okReply("image/x", std::move(packed));
  reply.Headers.push_back({"Content-Encoding", "gzip"});
  return reply;
}

// VmHWM is the high-water mark of resident memory and does not drop when memory is freed, so the
// difference of two readings is how far the peak rose in between. The kernel reports it in kB: a
// value of 2048 returns 2097152. Without the field the result is 0.
std::uint64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string field;
  while (status >> field) {
    if (field == "VmHWM:") {
      std::uint64_t kibibytes = 0;
      status >> kibibytes;
      return kibibytes * kib;
    }
  }
  return 0;
}

TEST(MemoryServiceTest, ADownloadThatCouldNeverFitAnswersFailedToReadImage) {
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{1 * mib, 0, 0});
  // One byte over the capacity, the smallest body that can never fit.
  const std::string tooLarge(budget->capacity() + 1, 'x');
  UpstreamReply declared = testing::okReply("image/x", tooLarge);
  UpstreamReply chunked = testing::okReply("image/x", "");
  chunked.Headers.push_back({"Transfer-Encoding", "chunked"});
  // Chunk sizes are hexadecimal: 100000 is 1048576 bytes, exactly 1 MiB, and 10 is 16 more. The
  // first chunk alone would fill the budget and the second goes past it, with no length announced
  // beforehand.
  chunked.Body = "100000\r\n" + std::string(0x100000, 'c') + "\r\n10\r\n" + std::string(16, 'c') +
                 "\r\n0\r\n\r\n";
  // Tiny on the wire, since one repeated byte packs well; it outgrows the budget only while it is
  // inflated.
  UpstreamReply inflated = gzipReply(testing::gzipCompress(std::string(8 * mib, 'z')));
  // The replies are captured by reference, so they are declared before the upstream and outlive
  // it.
  FakeUpstream upstream([&](const SeenRequest& request) {
    if (request.Target == "/declared") return declared;
    if (request.Target == "/chunked") return chunked;
    return inflated;
  });
  auto server = startWith(budget);
  ASSERT_TRUE(server);
  for (const char* path : {"/declared", "/chunked", "/inflated"}) {
    SCOPED_TRACE(path);
    expectReadFailure(testing::postOnce(server->port(), "/process", imgBody(upstream.url(path))));
    // The three paths share one budget, so each must have returned its bytes before the next
    // starts, or a leftover could cause the next failure. It is polled because the server releases
    // them on its own threads.
    EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; }));
  }
}

TEST(MemoryServiceTest, AGzipBombStopsWithinTheBudget) {
  // 32 members of 64 MiB of zeros: 2 MiB on the wire, 2 GiB inflated.
  const std::string member = testing::gzipCompress(std::string(64 * mib, '\0'));
  std::string bomb;
  // Gzip allows members to be joined end to end, so the bomb is one valid stream. Its first member
  // already inflates to 64 MiB, the whole budget below, and the second must exceed it.
  for (int i = 0; i < 32; ++i) bomb += member;
  // Confirms that the packed body fits the budget easily, so the failure can only come from its
  // inflated size.
  ASSERT_LT(bomb.size(), 4 * mib);
  FakeUpstream upstream([&bomb](const SeenRequest&) { return gzipReply(bomb); });
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{64 * mib, 0, 0});
  auto server = startWith(budget);
  ASSERT_TRUE(server);
  // Read after the bomb is built: the 64 MiB of zeros compressed above are then already part of
  // the peak and do not count as growth.
  const std::uint64_t before = peakResidentBytes();
  expectReadFailure(testing::postOnce(server->port(), "/process", imgBody(upstream.url("/b"))));
  // Inflated whole it would add 2 GiB; held to the budget it adds its
  // capacity and the copy of a growing buffer.
  EXPECT_LT(peakResidentBytes() - before, 512 * mib);
  EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; }));
}

TEST(MemoryServiceTest, WhenEveryDownloadWaitsTheYoungestGivesWay) {
  // Each body inflates to 400 KiB in steps of 256 KiB; after its first step
  // it needs 512 KiB more (the next step and the copy of its buffer).
  std::string text;
  for (int i = 0; text.size() < 400 * kib; ++i) text += std::to_string(i) + ";";
  text.resize(400 * kib);
  const std::string packed = testing::gzipCompress(text);
  FakeUpstream upstream([&packed](const SeenRequest&) { return gzipReply(packed); });
  auto budget = std::make_shared<MemoryBudget>(BudgetShape{800 * kib, 0, 0});
  // Everything is held elsewhere at first.
  MemoryLease elsewhere = budget->open();
  ASSERT_TRUE(elsewhere.tryGrow(800 * kib));
  auto server = startWith(budget);
  ASSERT_TRUE(server);
  TestConnection first(server->port());
  TestConnection second(server->port());
  ASSERT_TRUE(first.send(testing::postRequest("/process", imgBody(upstream.url("/a")))));
  ASSERT_TRUE(second.send(testing::postRequest("/process", imgBody(upstream.url("/b")))));
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 2; }));
  // Room for the first step of each: both take it and wait again. (Each may
  // be waiting again before shrinkTo returns, so the sign that both took
  // their step is the budget held in full, not an empty queue.)
  elsewhere.shrinkTo(288 * kib);
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 2; }));
  EXPECT_EQ(budget->inUse(), 800 * kib);
  // The rest comes back, but too little for either: everything held belongs
  // to downloads that wait.
  elsewhere.shrinkTo(0);
  std::vector<std::optional<RawResponse>> answers{first.read(), second.read()};
  int relayed = 0;
  int failed = 0;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    if (answer->StatusCode == 200) {
      ++relayed;
      EXPECT_TRUE(answer->Body == text) << answer->Body.size() << " bytes";
    } else {
      ++failed;
      expectReadFailure(answer);
    }
  }
  EXPECT_EQ(relayed, 1);
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; }));
}

// A uniform picture: a few hundred bytes that decode to width x height.
std::string uniformLossless(std::uint32_t side) {
  testing::SourcePicture picture;
  picture.Width = side;
  picture.Height = side;
  // Four bytes a pixel, multiplied as size_t: a side of 1024 gives 4194304 bytes.
  picture.Rgba.assign(std::size_t{side} * side * 4, 200);
  return testing::encodeWithCwebp(picture, {"-lossless"});
}

void expectPng(const std::optional<RawResponse>& response) {
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->StatusCode, 200);
  EXPECT_EQ(response->header("Content-Type"), "image/png");
  // The eight-byte PNG signature, which shows that the body was converted and not just labelled as
  // PNG.
  EXPECT_EQ(response->Body.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST(MemoryServiceTest, SmallWorkPassesLargeWorkThatWaits) {
  const std::string large = uniformLossless(1024);
  const std::string small =
      testing::encodeWithCwebp(testing::makePhotoLike(8, 8, false), {"-lossless"});
  ASSERT_FALSE(large.empty());
  ASSERT_FALSE(small.empty());
  const std::string relayBody(1 * mib, 'r');
  FakeUpstream upstream([&](const SeenRequest& request) {
    if (request.Target == "/large.webp") return testing::okReply("image/webp", large);
    if (request.Target == "/small.webp") return testing::okReply("image/webp", small);
    return testing::okReply("image/x", relayBody);
  });
  auto budget = std::make_shared<MemoryBudget>(64 * mib);
  // The test means nothing unless the budget classes the two pictures differently, so both classes
  // are checked first.
  ASSERT_FALSE(budget->isSmallWork(conversionPeakBytes(large)));
  ASSERT_TRUE(budget->isSmallWork(conversionPeakBytes(small) + small.size()));
  // Large conversions in progress hold all that large work may hold.
  MemoryLease running;
  // The lease is moved out of the callback to keep it alive; dropped there, it would return its
  // bytes and the large requests would not wait.
  budget->run(budget->capacity(), [&running](MemoryLease lease) { running = std::move(lease); });
  auto server = startWith(budget);
  ASSERT_TRUE(server);

  std::vector<std::unique_ptr<TestConnection>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<TestConnection>(server->port()));
    ASSERT_TRUE(waiting.back()->send(
        testing::postRequest("/process", imgBody(upstream.url("/large.webp")))));
  }
  // All three must be queued before the small request goes out, otherwise it might finish with
  // nothing to pass.
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 3; }));

  expectPng(testing::postOnce(server->port(), "/process", imgBody(upstream.url("/small.webp"))));
  // An image/x body is relayed unconverted, so this covers a small download as well as the small
  // conversion above.
  auto relayed = testing::postOnce(server->port(), "/process", imgBody(upstream.url("/r")));
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->StatusCode, 200);
  EXPECT_TRUE(relayed->Body == relayBody);
  // Still three: the small work went past them, not after them.
  EXPECT_EQ(budget->waiting(), 3u);

  // Assigning an empty lease gives back what the old one held, which lets the waiting conversions
  // start.
  running = MemoryLease();
  for (auto& connection : waiting) expectPng(connection->read());
  EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; }));
}

TEST(MemoryServiceTest, WorkThatFitsIsAnsweredWhileLargerWorkWaitsAndThatStillGetsItsTurn) {
  // In a budget of 128 MiB (112 for large work) where 80 MiB are held: a
  // 40 MiB relay waits, as a 400 MiB one would in a 2 GiB container.
  const std::string huge(40 * mib, 'h');
  const std::string relayBody(4 * mib, 'r');
  const std::string picture = uniformLossless(1024);
  ASSERT_FALSE(picture.empty());
  FakeUpstream upstream([&](const SeenRequest& request) {
    if (request.Target == "/huge") return testing::okReply("image/x", huge);
    if (request.Target == "/pic.webp") return testing::okReply("image/webp", picture);
    return testing::okReply("image/x", relayBody);
  });
  auto budget = std::make_shared<MemoryBudget>(128 * mib);
  ASSERT_LT(80 * mib + conversionPeakBytes(picture) + picture.size(), budget->capacity());
  MemoryLease running;
  ASSERT_TRUE(budget->run(80 * mib, [&running](MemoryLease lease) { running = std::move(lease); }));
  auto server = startWith(budget);
  ASSERT_TRUE(server);
  TestConnection head(server->port());
  ASSERT_TRUE(head.send(testing::postRequest("/process", imgBody(upstream.url("/huge")))));
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));

  auto relayed = testing::postOnce(server->port(), "/process", imgBody(upstream.url("/r")));
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->StatusCode, 200);
  EXPECT_TRUE(relayed->Body == relayBody);
  expectPng(testing::postOnce(server->port(), "/process", imgBody(upstream.url("/pic.webp"))));
  EXPECT_EQ(budget->waiting(), 1u);

  // Its room comes back: it is answered.
  running = MemoryLease();
  auto answered = head.read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->StatusCode, 200);
  EXPECT_TRUE(answered->Body == huge);
  EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; }));
}

// A client that reads its answer at about bytesPerSecond, in small reads,
// with a small receive buffer so that the service sees its pace. Returns
// the bytes it read before the answer ended or the connection closed.
std::size_t readSlowly(unsigned short port, const std::string& request, std::size_t expected,
                       std::size_t bytesPerSecond) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  (void)!::write(fd, request.data(), request.size());
  constexpr std::size_t step = 16 * 1024;
  const auto pause = std::chrono::microseconds(1000000 * step / bytesPerSecond);
  std::vector<char> buffer(step);
  std::size_t read = 0;
  while (read < expected) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    read += static_cast<std::size_t>(got);
    std::this_thread::sleep_for(pause);
  }
  ::close(fd);
  return read;
}

TEST(MemoryServiceTest, ASlowReaderOfALargeAnswerIsCutOnlyWhileLargeWorkWaits) {
  const std::string relayBody(8 * mib, 's');
  FakeUpstream upstream([&](const SeenRequest&) { return testing::okReply("image/x", relayBody); });
  // 28 MiB for large work; 16 MiB held elsewhere and the slow answer's 8
  // MiB leave too little for another 8 MiB relay.
  auto budget = std::make_shared<MemoryBudget>(32 * mib);
  ServerOptions options{1, 1};
  options.Budget = budget;
  // 8 MiB a second over half a second is the floor; the reader takes 2.
  options.Deadlines.SlowAnswerWindow = std::chrono::milliseconds(500);
  options.Deadlines.SlowAnswerFloor = 8 * mib;
  auto server = testing::startTestServer(options);
  ASSERT_TRUE(server);
  const std::string request = testing::postRequest("/process", imgBody(upstream.url("/slow")));
  const std::size_t whole = relayBody.size();

  // Nothing waits: it reads the whole answer, however slowly.
  EXPECT_GE(readSlowly(server->port(), request, whole, 2 * mib), whole);
  ASSERT_TRUE(eventually([&] { return budget->inUse() == 0; }));

  MemoryLease elsewhere = budget->open();
  ASSERT_TRUE(elsewhere.tryGrow(16 * mib));
  std::future<std::size_t> slow = std::async(
      std::launch::async, [&] { return readSlowly(server->port(), request, whole, 2 * mib); });
  ASSERT_TRUE(eventually([&] { return budget->inUse() >= 24 * mib; }));
  TestConnection waiting(server->port());
  ASSERT_TRUE(waiting.send(request));
  ASSERT_TRUE(eventually([&] { return budget->largeWorkWaits(); }));
  // The slow answer is cut, its charge given back, and the waiting one answered.
  EXPECT_LT(slow.get(), whole);
  auto answered = waiting.read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->StatusCode, 200);
  EXPECT_TRUE(answered->Body == relayBody);
  elsewhere = MemoryLease();
  EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; }));
}

// Gives an empty string when the header is absent, so an answer without one fails the comparison.
std::string contentType(const Answer& answer) {
  for (const auto& [name, value] : answer.Headers) {
    if (name == "Content-Type") return value;
  }
  return "";
}

TEST(ConversionLanesTest, ASmallConversionDoesNotQueueBehindBusyLargeThreads) {
  const std::string small =
      testing::encodeWithCwebp(testing::makePhotoLike(8, 8, false), {"-lossless"});
  const std::string large = uniformLossless(1024);
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(large.empty());
  MemoryBudget budget(std::uint64_t{1} << 30);
  ASSERT_TRUE(budget.isSmallWork(small.size() + conversionPeakBytes(small)));
  ASSERT_FALSE(budget.isSmallWork(large.size() + conversionPeakBytes(large)));
  ConversionThreads threads(1);
  // The one large thread is busy with something long.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(threads.executors().Large, [released] { released.wait(); });

  auto convert = [&](const std::string& webp) {
    auto answered = std::make_shared<std::promise<Answer>>();
    Request request;
    request.Img = "http://upstream/pic";
    FetchOutcome outcome;
    outcome.StatusCode = 200;
    outcome.ContentType = "image/webp";
    outcome.Body = webp;
    testing::FakeFetch fetch(std::move(outcome));
    processHandler(request, fetch, threads.executors(), budget,
                   [answered](Answer answer) { answered->set_value(std::move(answer)); });
    return answered->get_future();
  };
  std::future<Answer> largeAnswer = convert(large);
  std::future<Answer> smallAnswer = convert(small);
  ASSERT_EQ(smallAnswer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(contentType(smallAnswer.get()), "image/png");
  // The large one is still behind the busy thread.
  EXPECT_EQ(largeAnswer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(contentType(largeAnswer.get()), "image/png");
  threads.stop();
}

}  // namespace
}  // namespace lumaro

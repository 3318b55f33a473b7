// Tests of processHandler with a fake fetch and conversions run inline: each
// phase of a request's handling maps to its exact answer, without sockets.
#include "lumaro/process_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <vector>

#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/limits.h"
#include "lumaro/testing/fake_fetch.h"
#include "lumaro/testing/inline_executor.h"

namespace lumaro {
namespace {

using testing::FakeFetch;
using testing::InlineExecutor;

constexpr std::string_view pngSignature = "\x89PNG\r\n\x1a\n";

FetchOutcome failure(FetchFailure failure, long status = 0) {
  FetchOutcome outcome;
  outcome.Failure = failure;
  outcome.Detail = Error("upstream reason, never shown");
  outcome.StatusCode = status;
  return outcome;
}

FetchOutcome fetched(std::string contentType, std::string body) {
  FetchOutcome outcome;
  outcome.StatusCode = 200;
  outcome.ContentType = std::move(contentType);
  outcome.Body = std::move(body);
  return outcome;
}

std::string header(const Answer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.Headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

class ProcessHandlerTest : public ::testing::Test {
 protected:
  // Both lanes run conversions at once on the caller's thread, or refuse them.
  ConversionExecutors inlineConverters(bool refuseConversions = false) {
    InlineExecutor lane(context_, refuseConversions);
    return ConversionExecutors{lane, lane};
  }

  // Runs the handler to its end and returns every answer it handed on.
  std::vector<Answer> handle(Fetch& fetch, std::string img = "http://upstream/pic",
                             bool refuseConversions = false,
                             WebpConverter convert = &convertWebpToPng) {
    std::vector<Answer> answers;
    Request request;
    request.Img = std::move(img);
    processHandler(
        request, fetch, inlineConverters(refuseConversions), budget_,
        [&answers](Answer answer) { answers.push_back(std::move(answer)); }, convert);
    return answers;
  }

  // Every charge ends with what it travels in; by now the test's answers
  // and fakes are gone.
  void TearDown() override { EXPECT_EQ(budget_.inUse(), 0u) << "a lease outlived its answer"; }

  void expectError(const std::vector<Answer>& answers, unsigned status, std::string_view text) {
    ASSERT_EQ(answers.size(), 1u);
    const Answer& answer = answers.front();
    EXPECT_EQ(answer.StatusCode, status);
    EXPECT_EQ(answer.Body, std::string(text) + "\n");
    EXPECT_EQ(header(answer, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(answer, "X-Content-Type-Options"), "nosniff");
  }

  boost::asio::thread_pool context_{1};
  MemoryBudget budget_{std::uint64_t{1} << 30};
};

TEST_F(ProcessHandlerTest, FetchesTheUrlAsGiven) {
  FakeFetch fetch(fetched("text/plain", "x"));
  handle(fetch, "http://host/a b?c=%41");
  ASSERT_EQ(fetch.urls.size(), 1u);
  EXPECT_EQ(fetch.urls[0], "http://host/a b?c=%41");
}

// A URL longer than the bound is never fetched; one at the bound is.
TEST_F(ProcessHandlerTest, AUrlBeyondItsBoundFailsWithoutAFetch) {
  const std::string prefix = "http://host/";
  const std::string atBound = prefix + std::string(limits::maxUrlBytes - prefix.size(), 'a');
  FakeFetch fetch(fetched("text/plain", "x"));
  ASSERT_EQ(handle(fetch, atBound).size(), 1u);
  ASSERT_EQ(fetch.urls.size(), 1u);
  EXPECT_EQ(fetch.urls[0].size(), limits::maxUrlBytes);
  expectError(handle(fetch, atBound + "a"), 400, fetchFailedText);
  EXPECT_EQ(fetch.urls.size(), 1u);
}

struct FailureCase {
  FetchOutcome outcome;
  unsigned status;
  std::string_view text;
};

TEST_F(ProcessHandlerTest, FetchFailuresAnswerByTheirPhase) {
  const std::vector<FailureCase> cases = {
      {failure(FetchFailure::noAnswer), 400, fetchFailedText},
      {failure(FetchFailure::non200, 404), 400, non200Text},
      {failure(FetchFailure::non200, 206), 400, non200Text},
      {failure(FetchFailure::read, 200), 500, readFailedText},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " from status " + std::to_string(c.outcome.StatusCode));
    FakeFetch fetch(c.outcome);
    expectError(handle(fetch), c.status, c.text);
  }
}

struct RelayCase {
  std::string contentType;
  std::string body;
};

TEST_F(ProcessHandlerTest, BodiesWithoutTheMarkerAreRelayedUnchanged) {
  std::string markerTooLate = std::string(29, 'x') + "WEBP";
  const std::vector<RelayCase> cases = {
      {"image/jpeg", std::string("\xff\xd8\xff\0\x01", 5)},
      {"", "no type at all"},
      {"text/html; charset=latin1", ""},
      {"image/webp", markerTooLate},  // the marker must start within the first 32 bytes
  };
  for (const RelayCase& c : cases) {
    SCOPED_TRACE("type \"" + c.contentType + "\" body of " + std::to_string(c.body.size()));
    FakeFetch fetch(fetched(c.contentType, c.body));
    std::vector<Answer> answers = handle(fetch);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].StatusCode, 200u);
    EXPECT_EQ(answers[0].Body, c.body);
    ASSERT_EQ(answers[0].Headers.size(), 1u);
    EXPECT_EQ(header(answers[0], "Content-Type"), c.contentType);
  }
}

TEST_F(ProcessHandlerTest, MarkedBodiesAreConvertedNeverRelayed) {
  std::string webp = testing::encodeWithCwebp(testing::makePhotoLike(8, 8, false), {"-lossless"});
  ASSERT_FALSE(webp.empty()) << "cwebp did not run";
  FakeFetch good(fetched("application/octet-stream", webp));
  std::vector<Answer> answers = handle(good);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].StatusCode, 200u);
  EXPECT_EQ(header(answers[0], "Content-Type"), "image/png");
  EXPECT_TRUE(answers[0].Body.starts_with(pngSignature));

  // The marker alone decides: these carry it but hold no picture.
  for (std::string body : {std::string("RIFF\0\0\0\0WEBP", 12), std::string(28, 'x') + "WEBP",
                           webp.substr(0, webp.size() / 2)}) {
    SCOPED_TRACE("marked body of " + std::to_string(body.size()) + " bytes");
    FakeFetch bad(fetched("image/webp", body));
    expectError(handle(bad), 500, decodeFailedText);
  }
}

// A picture that decodes but cannot be encoded has an answer of its own.
TEST_F(ProcessHandlerTest, AnEncodingFailureAnswersFailedToEncodePng) {
  FakeFetch marked(fetched("image/webp", std::string("RIFF\0\0\0\0WEBP", 12)));
  WebpConverter failsToEncode = [](std::string_view) {
    ConversionResult result;
    result.Failure = ConversionFailure::encodePng;
    result.Message = "deflate: out of memory";
    return result;
  };
  expectError(handle(marked, "http://upstream/pic", false, failsToEncode), 500, encodeFailedText);
}

// Memory running out while a request is handled answers that request, once,
// and nothing escapes to the thread that ran it.
TEST_F(ProcessHandlerTest, ExceptionsAnswerTheirRequest) {
  FakeFetch throwing(fetched("text/plain", "x"));
  throwing.throwOnFetch = true;
  std::vector<Answer> answers;
  ASSERT_NO_THROW(answers = handle(throwing));
  expectError(answers, 400, fetchFailedText);

  std::string webp = testing::encodeWithCwebp(testing::makePhotoLike(8, 8, false), {"-lossless"});
  ASSERT_FALSE(webp.empty()) << "cwebp did not run";
  FakeFetch marked(fetched("image/webp", webp));
  ASSERT_NO_THROW(answers = handle(marked, "http://upstream/pic", /*refuseConversions=*/true));
  expectError(answers, 500, decodeFailedText);
}

// What a conversion sees of the budget while it runs.
MemoryBudget* watchedBudget = nullptr;
std::uint64_t inUseWhileConverting = 0;

ConversionResult convertWatchingTheBudget(std::string_view webp) {
  inUseWhileConverting = watchedBudget->inUse();
  return convertWebpToPng(webp);
}

// The downloaded body stays held while it is converted: its charge counts
// once, and the conversion asks only for its peak beside it.
TEST_F(ProcessHandlerTest, TheBodysChargeMovesIntoItsConversion) {
  std::string webp = testing::encodeWithCwebp(testing::makePhotoLike(64, 64, false), {"-lossless"});
  ASSERT_FALSE(webp.empty()) << "cwebp did not run";
  FetchOutcome outcome = fetched("image/webp", webp);
  MemoryLease body = budget_.open();
  ASSERT_TRUE(body.tryGrow(webp.size()));
  outcome.BodyCharge = std::make_shared<MemoryLease>(std::move(body));
  FakeFetch fetch(std::move(outcome));
  watchedBudget = &budget_;
  std::vector<Answer> answers =
      handle(fetch, "http://upstream/pic", false, &convertWatchingTheBudget);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(header(answers[0], "Content-Type"), "image/png");
  EXPECT_EQ(inUseWhileConverting, webp.size() + conversionPeakBytes(webp));
}

// A relayed body stays charged while its answer is written, until the
// connection drops the answer.
TEST_F(ProcessHandlerTest, ARelayedBodysChargeLastsUntilItsAnswerIsDropped) {
  FetchOutcome outcome = fetched("image/gif", "GIF89a");
  MemoryLease body = budget_.open();
  ASSERT_TRUE(body.tryGrow(6));
  outcome.BodyCharge = std::make_shared<MemoryLease>(std::move(body));
  std::optional<Answer> kept;
  {
    FakeFetch fetch(std::move(outcome));
    Request request;
    request.Img = "http://upstream/pic";
    processHandler(request, fetch, inlineConverters(), budget_,
                   [&](Answer answer) { kept = std::move(answer); });
  }  // the fake's own copy of the outcome goes with it
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Body, "GIF89a");
  EXPECT_EQ(budget_.inUse(), 6u);
  kept.reset();
  EXPECT_EQ(budget_.inUse(), 0u);
}

// A PNG stays charged, its own bytes and no more, until the connection
// drops its answer: a client that is slow to take it holds that memory.
TEST_F(ProcessHandlerTest, APngsChargeLastsUntilItsAnswerIsDropped) {
  std::string webp =
      testing::encodeWithCwebp(testing::makeNoise(256, 256, false, 7), {"-lossless"});
  ASSERT_FALSE(webp.empty()) << "cwebp did not run";
  FakeFetch fetch(fetched("image/webp", webp));
  std::vector<Answer> answers = handle(fetch);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].Body.starts_with(pngSignature));
  EXPECT_GE(budget_.inUse(), answers[0].Body.size());
  EXPECT_LT(budget_.inUse(), conversionPeakBytes(webp));
  answers.clear();
  EXPECT_EQ(budget_.inUse(), 0u);
}

// Sees how much of the budget is in use when the fetch starts, then answers
// with a relay.
class BudgetWatchingFetch : public Fetch {
 public:
  explicit BudgetWatchingFetch(const MemoryBudget& budget) : budget_(budget) {}
  void get(std::string url, Callback done, AbandonSignal) override {
    urls.push_back(std::move(url));
    inUseDuringFetch.push_back(budget_.inUse());
    done(fetched("image/gif", "GIF89a"));
  }
  std::vector<std::string> urls;
  std::vector<std::uint64_t> inUseDuringFetch;

 private:
  const MemoryBudget& budget_;
};

// A long URL's copies are held for the fetch's life: charged while it runs,
// given back with it, and refused with 503 when the budget has no room.
TEST_F(ProcessHandlerTest, ALongUrlIsChargedForItsCopiesWhileItsFetchRuns) {
  const std::string shortUrl = "http://upstream/" + std::string(limits::urlAllowance - 16, 'a');
  const std::string longUrl = "http://upstream/" + std::string(limits::maxUrlBytes - 16, 'b');
  ASSERT_EQ(shortUrl.size(), limits::urlAllowance);
  auto expectRelay = [](const std::vector<Answer>& answers) {
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front().StatusCode, 200u);
    EXPECT_EQ(answers.front().Body, "GIF89a");
  };
  BudgetWatchingFetch fetch(budget_);
  expectRelay(handle(fetch, shortUrl));
  expectRelay(handle(fetch, longUrl));
  ASSERT_EQ(fetch.inUseDuringFetch.size(), 2u);
  EXPECT_EQ(fetch.inUseDuringFetch[0], 0u);
  EXPECT_EQ(fetch.inUseDuringFetch[1], std::uint64_t{longUrl.size()} * limits::urlCopiesHeld);
  EXPECT_EQ(budget_.inUse(), 0u);

  // Loose bytes may hold only a share of the budget: fill it, and the long
  // URL finds no room while the short one needs none.
  std::size_t filled = 0;
  while (budget_.tryCharge(64 * 1024)) ++filled;
  BudgetWatchingFetch refused(budget_);
  expectError(handle(refused, longUrl), 503, "Service Unavailable");
  EXPECT_TRUE(refused.urls.empty());
  expectRelay(handle(refused, shortUrl));
  EXPECT_EQ(refused.urls.size(), 1u);
  for (; filled > 0; --filled) budget_.giveBack(64 * 1024);
}

}  // namespace
}  // namespace lumaro

// The conversion's charge through processHandler: bytes beyond the RIFF file
// given back, the whole peak charged on top of the body, and a canvas that
// could never fit refused before anything is decoded.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "lumaro/answer.h"
#include "lumaro/conversion_threads.h"
#include "lumaro/convert/convert.h"
#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/memory_budget.h"
#include "lumaro/process_handler.h"
#include "lumaro/testing/eventually.h"
#include "lumaro/testing/fake_fetch.h"

namespace lumaro {
namespace {

using testing::eventually;

constexpr std::uint64_t mib = 1024 * 1024;

// A uniform picture: a few hundred bytes that decode to side x side.
std::string uniformLossless(std::uint32_t side) {
  testing::SourcePicture picture;
  picture.Width = side;
  picture.Height = side;
  picture.Rgba.assign(std::size_t{side} * side * 4, 200);
  return testing::encodeWithCwebp(picture, {"-lossless"});
}

std::string contentType(const Answer& answer) {
  for (const auto& [name, value] : answer.Headers) {
    if (name == "Content-Type") return value;
  }
  return "";
}

// What the budget held while the conversion ran, seen from inside it.
MemoryBudget* convertingBudget = nullptr;
std::uint64_t heldWhileConverting = 0;
std::size_t bodyWhileConverting = 0;
int conversionsRun = 0;

ConversionResult recordingConvert(std::string_view webp) {
  ++conversionsRun;
  heldWhileConverting = convertingBudget->inUse();
  bodyWhileConverting = webp.size();
  return convertWebpToPng(webp);
}

// Runs processHandler on a downloaded body charged to budget, as the fetch
// leaves it, with the conversion recorded.
Answer processCharged(MemoryBudget& budget, ConversionThreads& threads, std::string body) {
  convertingBudget = &budget;
  conversionsRun = 0;
  FetchOutcome outcome;
  outcome.StatusCode = 200;
  outcome.ContentType = "image/webp";
  outcome.BodyCharge = std::make_shared<MemoryLease>(budget.open());
  EXPECT_TRUE(outcome.BodyCharge->tryGrow(body.capacity()));
  outcome.Body = std::move(body);
  Request request;
  request.Img = "http://upstream/pic";
  testing::FakeFetch fetch(std::move(outcome));
  std::promise<Answer> answered;
  std::future<Answer> answer = answered.get_future();
  processHandler(
      request, fetch, threads.executors(), budget,
      [&answered](Answer done) { answered.set_value(std::move(done)); }, &recordingConvert);
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return answer.get();
}

TEST(ConversionChargeTest, APaddedBombIsChargedItsPeakAndThePaddingIsGivenBack) {
  const std::string file = uniformLossless(1024);
  ASSERT_FALSE(file.empty());
  const std::uint64_t peak = conversionPeakBytes(file);
  MemoryBudget budget(BudgetShape{64 * mib, 0, 0});
  ConversionThreads threads(1);
  struct Case {
    const char* name;
    std::size_t padding;
  };
  // Padding up to most of the capacity: charged with it, the peak could
  // only have been capped or refused.
  for (const Case& c : {Case{"unpadded", 0}, Case{"padded with zeros", 56 * mib}}) {
    SCOPED_TRACE(c.name);
    // The last answer's charge goes on the conversion thread.
    ASSERT_TRUE(eventually([&] { return budget.inUse() == 0; }));
    std::string body;
    body.reserve(file.size() + c.padding);
    body.append(file).append(c.padding, '\0');
    ASSERT_EQ(webpFileBytes(body), file.size());
    const Answer answer = processCharged(budget, threads, std::move(body));
    EXPECT_EQ(answer.StatusCode, 200u);
    EXPECT_EQ(contentType(answer), "image/png");
    EXPECT_EQ(conversionsRun, 1);
    EXPECT_EQ(bodyWhileConverting, file.size());
    // The whole peak on top of the file, and of the padding nothing.
    EXPECT_GE(heldWhileConverting, peak + file.size());
    EXPECT_LE(heldWhileConverting, peak + file.size() + 64);
  }
  EXPECT_TRUE(eventually([&] { return budget.inUse() == 0; }));
  threads.stop();
}

TEST(ConversionChargeTest, ACanvasThatCouldNeverFitIsRefusedBeforeDecoding) {
  const std::string file = uniformLossless(2048);
  ASSERT_FALSE(file.empty());
  const std::uint64_t peak = conversionPeakBytes(file);
  struct Case {
    const char* name;
    std::uint64_t capacity;
  };
  // Its peak alone beyond the capacity; and its peak within, but not with
  // the body beside it.
  for (const Case& c : {Case{"peak beyond the capacity", peak - 1},
                        Case{"peak and body beyond it", peak + file.size() - 1}}) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(BudgetShape{c.capacity, 0, 0});
    ASSERT_EQ(budget.capacity(), c.capacity);
    ConversionThreads threads(1);
    const Answer answer = processCharged(budget, threads, file + std::string(4096, '\0'));
    EXPECT_EQ(answer.StatusCode, 500u);
    EXPECT_EQ(answer.Body, std::string(decodeFailedText) + "\n");
    EXPECT_EQ(conversionsRun, 0);
    EXPECT_EQ(budget.inUse(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
    threads.stop();
  }
}

}  // namespace
}  // namespace lumaro

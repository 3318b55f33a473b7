// conversionPeakBytes against the heap's real high-water mark, counted at malloc itself, for
// pictures that do not compress; and an allocation that fails in a band, answered as a failure
// to encode while the workers live on.
#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "lumaro/allocator_tuning.h"
#include "lumaro/answer.h"
#include "lumaro/convert/convert.h"
#include "lumaro/convert/png_encoder.h"
#include "lumaro/convert/testing/heap_counter.h"
#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/convert/worker_pool.h"
#include "lumaro/process_handler.h"

namespace lumaro {
namespace {

using testing::encodeWithCwebp;
using testing::makeNoise;
using testing::makePhotoLike;

constexpr char losslessAlphaHint = 0x10;  // bit 28 of the lossless header's 32 bits

// The lossless header's alpha hint inverted, so that the conversion's first
// guess at the colour type is wrong and the PNG is made a second time.
std::string withFlippedHint(std::string file) {
  const size_t header = file.find("VP8L") + 8;
  file[header + 4] ^= losslessAlphaHint;
  return file;
}

// Runs fn once on each thread of the shared pool and on this one, all at
// once: each run waits at the latch until all have started, so that no
// thread can take two.
void onEveryPoolThread(const std::function<void(bool onWorker)>& fn) {
  WorkerPool& pool = WorkerPool::shared();
  const size_t threads = pool.threadCount() + 1;
  std::latch started(static_cast<std::ptrdiff_t>(threads));
  const std::thread::id caller = std::this_thread::get_id();
  pool.parallelFor(threads, [&](size_t) {
    started.arrive_and_wait();
    fn(std::this_thread::get_id() != caller);
  });
}

class ConversionPeak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The service's allocator settings, under which large blocks come from
    // the arenas rather than one mapping each.
    ASSERT_TRUE(settleAllocatorThresholds());
    warmUpWebpDecoder();
    // Each thread keeps its band scratch and compressor from band to band,
    // memory of the process rather than of a conversion (png_encoder.h).
    // Grown here to the largest band, on every thread that runs bands, so
    // that no conversion below finds any to grow. Workers are also marked
    // for the allocation failures of the last test.
    onEveryPoolThread([](bool onWorker) {
      WorkerPool inline0(0);
      PngImage largestBand;
      largestBand.Width = 1365;  // 8-bit RGB rows of 4096 filtered bytes, 128 to a band
      largestBand.Height = 128;
      largestBand.WriteRow = [](uint32_t, uint8_t* out) { std::fill_n(out, 4095, uint8_t{7}); };
      ASSERT_TRUE(encodePng(largestBand, inline0, {maxPngBandBytes}).ok());
      if (onWorker) testing::failAllocationsOnThisThread();
    });
  }
};

TEST_F(ConversionPeak, EstimateBoundsTheHeapPeakOfPicturesThatDoNotCompress) {
  struct Case {
    std::string name;
    std::string file;
    bool compresses = false;  // the estimate counts its PNG as if it did not
  };
  std::vector<Case> cases;
  for (const auto& [w, h] : {std::pair{1024u, 1024u}, std::pair{1001u, 733u}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const auto opaque = makeNoise(w, h, false, w);
    const auto alpha = makeNoise(w, h, true, h);
    const std::string losslessOpaque = encodeWithCwebp(opaque, {"-lossless", "-z", "0"});
    const std::string losslessAlpha = encodeWithCwebp(alpha, {"-lossless", "-exact", "-z", "0"});
    cases.push_back({size + " lossy", encodeWithCwebp(opaque, {"-q", "100"})});
    cases.push_back({size + " lossy with alpha", encodeWithCwebp(alpha, {"-q", "100"})});
    cases.push_back({size + " lossless", losslessOpaque});
    cases.push_back({size + " lossless with alpha", losslessAlpha});
    cases.push_back({size + " lossless, hint says alpha", withFlippedHint(losslessOpaque)});
    cases.push_back(
        {size + " lossless with alpha, hint says none", withFlippedHint(losslessAlpha)});
  }
  // Beside the noise: an alpha chunk that is itself a lossless stream, and
  // a lossless photo of the kind whose Huffman tables take the most memory.
  cases.push_back({"1024x1024 lossy photo, compressed alpha",
                   encodeWithCwebp(makePhotoLike(1024, 1024, true, 3), {"-q", "100"}), true});
  cases.push_back({"640x480 lossless photo, -z 3",
                   encodeWithCwebp(makePhotoLike(640, 480, false, 5), {"-lossless", "-z", "3"}),
                   true});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const uint64_t estimate = conversionPeakBytes(c.file);
    testing::resetHeapPeak();
    const uint64_t before = testing::liveHeapBytes();
    ConversionResult result = convertWebpToPng(c.file);
    const uint64_t peak = testing::peakHeapBytes() - before;
    ASSERT_FALSE(result.Failure) << result.Message;
    ASSERT_GE(peak, result.Png.size()) << "the counter missed the PNG itself";
    EXPECT_LE(peak, estimate);
    // An estimate far above the peak of a picture that does not compress,
    // the case it is made for, would hold back conversions that fit. How
    // far the peak falls below it depends on the machine: with many workers
    // the bands keep up with the decoder, so its memory and nearly all bands
    // are held at once, as the estimate counts; with one or two, most bands
    // are compressed after the decoder has gone, and a lossless peak is near
    // half the estimate (up to 2.09 times below it, measured on one core).
    if (!c.compresses) {
      EXPECT_LE(4 * estimate, 10 * peak);
    }
    std::printf("%-45s peak %10llu  estimate %10llu  estimate / peak %.2f\n", c.name.c_str(),
                static_cast<unsigned long long>(peak), static_cast<unsigned long long>(estimate),
                static_cast<double>(estimate) / static_cast<double>(peak));
  }
}

// std::bad_alloc in a band on a worker (here from every allocation made on
// the workers) is carried back to the conversion, which fails as an
// encoding; the service answers 500 "Failed to encode PNG", and the same
// workers then convert the picture as before.
TEST_F(ConversionPeak, AnAllocationFailureInABandFailsTheEncodingAndTheWorkersLiveOn) {
  if (WorkerPool::shared().threadCount() == 0) GTEST_SKIP() << "no workers on one core";
  const std::string file = encodeWithCwebp(makeNoise(1024, 768, true, 5), {"-lossless", "-z", "0"});
  ASSERT_FALSE(file.empty());
  const ConversionResult want = convertWebpToPng(file);
  ASSERT_FALSE(want.Failure) << want.Message;

  testing::setAllocationFailures(true);
  ConversionResult failed = convertWebpToPng(file);
  testing::setAllocationFailures(false);
  ASSERT_EQ(failed.Failure, ConversionFailure::encodePng);
  EXPECT_TRUE(failed.Png.empty());
  EXPECT_EQ(failed.Message.rfind("compressing image data: ", 0), 0u) << failed.Message;
  const Answer answer = answerForConversion(std::move(failed));
  EXPECT_EQ(answer.StatusCode, 500u);
  EXPECT_EQ(answer.Body, std::string(encodeFailedText) + "\n");

  EXPECT_EQ(convertWebpToPng(file).Png, want.Png);
}

}  // namespace
}  // namespace lumaro

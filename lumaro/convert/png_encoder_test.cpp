// PNGs from the encoder read back by libspng and zlib: chunks, IHDR, samples, filter bytes, size.
#include "lumaro/convert/png_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "lumaro/convert/testing/png_inspect.h"

namespace lumaro {
namespace {

using testing::inspectPng;
using testing::referenceFilterChoice;

struct SourceRows {
  PngImage image;
  std::vector<std::vector<uint8_t>> rows;
};

// Rows of a smooth gradient with noise, so that different rows pick different filters.
SourceRows makeSource(uint32_t width, uint32_t height, uint8_t bitDepth, PngColourType type,
                      uint32_t seed) {
  SourceRows s;
  s.image.Width = width;
  s.image.Height = height;
  s.image.BitDepth = bitDepth;
  s.image.ColourType = type;
  std::mt19937 rng(seed);
  const size_t rowBytes = s.image.rowBytes();
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(rowBytes);
    const int noise = y % 5 == 0 ? 256 : 6;
    for (size_t i = 0; i < rowBytes; ++i) {
      row[i] = static_cast<uint8_t>((i * 3 + y * 2) / 5 + rng() % noise);
    }
    s.rows.push_back(std::move(row));
  }
  return s;
}

void bindRows(SourceRows& s) {
  s.image.WriteRow = [&s](uint32_t row, uint8_t* out) {
    std::memcpy(out, s.rows[row].data(), s.rows[row].size());
  };
}

std::vector<uint16_t> expectedSamples(const SourceRows& s) {
  std::vector<uint16_t> samples;
  for (const auto& row : s.rows) {
    for (size_t i = 0; i < row.size(); i += s.image.BitDepth / 8) {
      samples.push_back(s.image.BitDepth == 16 ? static_cast<uint16_t>(row[i] << 8 | row[i + 1])
                                               : row[i]);
    }
  }
  return samples;
}

void checkPng(const std::string& png, const SourceRows& s) {
  const auto inspected = inspectPng(png);
  ASSERT_EQ(inspected.ReadError, "");
  ASSERT_GE(inspected.ChunkTypes.size(), 3u);
  EXPECT_EQ(inspected.ChunkTypes.front(), "IHDR");
  EXPECT_EQ(inspected.ChunkTypes.back(), "IEND");
  for (size_t i = 1; i + 1 < inspected.ChunkTypes.size(); ++i) {
    EXPECT_EQ(inspected.ChunkTypes[i], "IDAT") << "chunk " << i;
  }
  EXPECT_EQ(inspected.Width, s.image.Width);
  EXPECT_EQ(inspected.Height, s.image.Height);
  EXPECT_EQ(inspected.BitDepth, s.image.BitDepth);
  EXPECT_EQ(inspected.ColourType, static_cast<uint8_t>(s.image.ColourType));
  EXPECT_EQ(inspected.Compression, 0);
  EXPECT_EQ(inspected.FilterMethod, 0);
  EXPECT_EQ(inspected.Interlace, 0);
  EXPECT_EQ(inspected.Samples, expectedSamples(s));

  const size_t rowBytes = s.image.rowBytes();
  ASSERT_EQ(inspected.ImageData.size(), (rowBytes + 1) * s.image.Height);
  std::vector<uint8_t> zeros(rowBytes, 0);
  for (uint32_t y = 0; y < s.image.Height; ++y) {
    const auto& above = y == 0 ? zeros : s.rows[y - 1];
    ASSERT_EQ(inspected.ImageData[y * (rowBytes + 1)],
              referenceFilterChoice(s.rows[y], above, s.image.pixelBytes()))
        << "filter byte of row " << y;
  }
}

TEST(PngEncoder, FormatsSizesAndBands) {
  struct Layout {
    uint8_t bitDepth;
    PngColourType type;
  };
  const Layout layouts[] = {{8, PngColourType::truecolour},
                            {8, PngColourType::truecolourAlpha},
                            {16, PngColourType::truecolour},
                            {16, PngColourType::truecolourAlpha}};
  struct Size {
    uint32_t width, height;
  };
  const Size sizes[] = {{1, 1}, {3, 5}, {1, 300}, {301, 97}, {2, 5000}};
  // 0: chosen by the encoder; 1: one row per band; 5000 and 20000: several
  // rows per band, the dictionary spanning many rows (and, for 2 x 5000,
  // more than the 32 KiB window) of narrow pictures.
  const size_t bandSizes[] = {0, 1, 5000, 20000};
  WorkerPool pool(3);
  uint32_t seed = 0;
  for (const auto& layout : layouts) {
    for (const auto& size : sizes) {
      for (size_t bandBytes : bandSizes) {
        // One-row bands of a tall picture would each refilter 32 KiB of rows.
        if (bandBytes == 1 && size.height > 1000) continue;
        SCOPED_TRACE(::testing::Message()
                     << "depth " << int(layout.bitDepth) << " type " << int(layout.type) << " "
                     << size.width << "x" << size.height << " band bytes " << bandBytes);
        SourceRows source =
            makeSource(size.width, size.height, layout.bitDepth, layout.type, ++seed);
        bindRows(source);
        auto png = encodePng(source.image, pool, {bandBytes});
        ASSERT_TRUE(png.ok()) << png.error().message();
        checkPng(*png, source);
      }
    }
  }
}

TEST(PngEncoder, RefusesEmptyPictures) {
  WorkerPool pool(1);
  for (auto [w, h] : {std::pair{0u, 5u}, {5u, 0u}, {0u, 0u}}) {
    SourceRows source = makeSource(w, h, 8, PngColourType::truecolour, 1);
    bindRows(source);
    EXPECT_FALSE(encodePng(source.image, pool).ok()) << w << "x" << h;
  }
}

// An exception thrown while a band is made (here by the row writer, as
// std::bad_alloc would be) fails the encoding with an error instead of
// ending the process, whether the band ran on a worker or, with no workers,
// on the caller; the pool then encodes the next picture as before. The
// throwing row is a band's first row, a row that the next band also reads as
// the row above its own, and the last row.
TEST(PngEncoder, RowWriterExceptionsBecomeErrorsAndThePoolLivesOn) {
  constexpr size_t bandBytes = 2000;  // 10 rows of 64 RGB pixels per band, 30 bands
  for (size_t threads : {0, 2}) {
    WorkerPool pool(threads);
    for (uint32_t throwingRow : {0u, 9u, 299u}) {
      SCOPED_TRACE(::testing::Message() << threads << " workers, row " << throwingRow);
      SourceRows source = makeSource(64, 300, 8, PngColourType::truecolour, throwingRow);
      source.image.WriteRow = [&source, throwingRow](uint32_t row, uint8_t* out) {
        if (row == throwingRow) throw std::runtime_error("row writer failed");
        std::memcpy(out, source.rows[row].data(), source.rows[row].size());
      };
      auto png = encodePng(source.image, pool, {bandBytes});
      ASSERT_FALSE(png.ok());
      EXPECT_EQ(png.error().message(), "compressing image data: row writer failed");

      bindRows(source);
      auto again = encodePng(source.image, pool, {bandBytes});
      ASSERT_TRUE(again.ok()) << again.error().message();
      checkPng(*again, source);
    }
  }
}

// While rows are still being produced: a band that throws leaves the
// producer to finish, and the failure comes back once it has; a producer
// that throws has its exception returned after the bands it started.
TEST(PngEncoder, ExceptionsWhileRowsAreProduced) {
  WorkerPool pool(2);
  SourceRows source = makeSource(64, 300, 8, PngColourType::truecolour, 3);
  bindRows(source);
  const PngImage good = source.image;
  PngImage bad = source.image;
  bad.WriteRow = [&good](uint32_t row, uint8_t* out) {
    if (row == 150) throw std::runtime_error("row writer failed");
    good.WriteRow(row, out);
  };
  uint32_t produced = 0;
  auto inSteps = [&produced](const RowsReady& ready) -> Status {
    for (produced = 20; produced <= 300; produced += 20) ready(produced);
    return Status();
  };
  auto png = encodePngWhileProducing(bad, pool, inSteps, {2000});
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().message(), "compressing image data: row writer failed");
  EXPECT_GT(produced, 300u) << "the producer was cut short";

  auto throwing = [](const RowsReady& ready) -> Status {
    ready(100);
    throw std::runtime_error("producer failed");
  };
  png = encodePngWhileProducing(good, pool, throwing, {2000});
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().message(), "encoding: producer failed");

  auto again = encodePngWhileProducing(good, pool, inSteps, {2000});
  ASSERT_TRUE(again.ok()) << again.error().message();
  checkPng(*again, source);
}

// Splitting into bands costs little against one stream deflated by zlib at
// level 6 in one go: the bands are large and libdeflate's matching is at
// least as good.
TEST(PngEncoder, BandsStayWithinThreePercentOfOneStream) {
  SourceRows source = makeSource(1024, 600, 16, PngColourType::truecolour, 5);
  bindRows(source);
  WorkerPool pool(3);
  auto png = encodePng(source.image, pool, {128 * 1024});
  ASSERT_TRUE(png.ok());
  const auto inspected = inspectPng(*png);
  ASSERT_EQ(inspected.ReadError, "");
  ASSERT_GT(inspected.ChunkTypes.size(), 20u) << "expected many bands";

  uLongf single = compressBound(static_cast<uLong>(inspected.ImageData.size()));
  std::vector<Bytef> out(single);
  ASSERT_EQ(compress2(out.data(), &single, inspected.ImageData.data(),
                      static_cast<uLong>(inspected.ImageData.size()), 6),
            Z_OK);
  const size_t overhead = 8 + 25 + 12 + 12 * (inspected.ChunkTypes.size() - 2);
  const size_t ours = png->size() - overhead;
  EXPECT_LE(static_cast<double>(ours), 1.03 * static_cast<double>(single))
      << ours << " vs " << single;
}

}  // namespace
}  // namespace lumaro

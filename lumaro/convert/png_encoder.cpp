// PNG chunks around the joined deflate bands: one zlib stream split over one IDAT per band.
#include "lumaro/convert/png_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "lumaro/convert/band_deflate.h"
#include "lumaro/convert/stage_timing.h"

namespace lumaro {
namespace {

constexpr std::string_view pngSignature{"\x89PNG\r\n\x1a\n", 8};
// CMF 0x78 (deflate, 32 KiB window) and FLG 0x9c (default level, check bits).
constexpr std::string_view zlibHeader{"\x78\x9c", 2};
// Bands are sized so each worker gets several (the last ones to finish are
// then short), up to maxPngBandBytes and down to this: in smaller bands the
// matches lost at band starts begin to cost size.
constexpr size_t bandsPerWorker = 4;
constexpr size_t minBandBytes = 128 * 1024;
// The chunks around the image data: signature, IHDR, the zlib header, the
// Adler-32 trailer and IEND; and each IDAT's length, type and CRC.
constexpr uint64_t fixedPngBytes = 8 + 25 + 2 + 4 + 12;
constexpr uint64_t idatOverheadBytes = 12;
// A band's record, the task that made it and its allocations' rounding.
constexpr uint64_t bandRecordBytes = 512;

void appendBe32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t crcOf(uint32_t crc, std::string_view bytes) {
  // zlib treats a null buffer as a request for the initial value.
  if (bytes.empty()) return crc;
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void appendChunk(std::string& out, std::string_view type, std::string_view data) {
  appendBe32(out, static_cast<uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  appendBe32(out, crcOf(crcOf(0, type), data));
}

std::string ihdrData(const PngImage& image) {
  std::string data;
  appendBe32(data, image.Width);
  appendBe32(data, image.Height);
  data.push_back(static_cast<char>(image.BitDepth));
  data.push_back(static_cast<char>(image.ColourType));
  data.append(3, '\0');  // deflate, adaptive filtering, no interlace
  return data;
}

uint32_t rowsPerBand(const PngImage& image, size_t workers, const PngEncodeOptions& options) {
  const size_t filteredRowBytes = image.rowBytes() + 1;
  size_t bandBytes = options.BandBytes;
  if (bandBytes == 0) {
    const size_t total = filteredRowBytes * image.Height;
    bandBytes = std::clamp(total / (workers * bandsPerWorker), minBandBytes, maxPngBandBytes);
  }
  return static_cast<uint32_t>(std::max<size_t>(1, bandBytes / filteredRowBytes));
}

using Bands = std::vector<std::optional<Result<DeflatedBand>>>;

// Joins the compressed bands into one PNG, giving each band's memory back as
// it is copied. The PNG is reserved whole first, while every band is still
// held, so for a moment the image data is there twice (conversionPeakBytes
// counts both).
Result<std::string> joinBands(const PngImage& image, Bands& bands) {
  const StageTimer joinTimer(Stage::finalJoin);
  size_t total = fixedPngBytes;
  for (auto& band : bands) {
    if (!band->ok()) return Error::wrap("compressing image data", band->error());
    total += idatOverheadBytes + band->value().Data.size();
  }

  std::string png;
  png.reserve(total);  // pngEncodingPeak's AtJoin
  png.append(pngSignature);
  appendChunk(png, "IHDR", ihdrData(image));
  uint32_t adler = 1;
  for (size_t i = 0; i < bands.size(); ++i) {
    DeflatedBand& band = bands[i]->value();
    const bool first = i == 0;
    const bool last = i + 1 == bands.size();
    adler = first ? band.Adler
                  : static_cast<uint32_t>(
                        adler32_combine(adler, band.Adler, static_cast<z_off_t>(band.Length)));
    std::string trailer;
    if (last) appendBe32(trailer, adler);
    const std::string_view header = first ? zlibHeader : std::string_view();

    appendBe32(png, static_cast<uint32_t>(header.size() + band.Data.size() + trailer.size()));
    png.append("IDAT");
    png.append(header);
    png.append(band.Data);
    // The band's own CRC saves a second pass over its bytes here.
    uint32_t crc = crcOf(crcOf(0, "IDAT"), header);
    crc =
        static_cast<uint32_t>(crc32_combine(crc, band.Crc, static_cast<z_off_t>(band.Data.size())));
    png.append(trailer);
    appendBe32(png, crcOf(crc, trailer));
    std::string().swap(band.Data);  // give the band's memory back as it is copied
  }
  appendChunk(png, "IEND", {});
  return png;
}

// The encoder itself; exceptions (a row writer's, std::bad_alloc) leave it
// only once no band task refers to its data any more.
Result<std::string> encodeWhileProducing(const PngImage& image, WorkerPool& pool,
                                         const RowProducer& produce,
                                         const PngEncodeOptions& options) {
  const uint32_t bandRows = rowsPerBand(image, pool.threadCount() + 1, options);
  const size_t bandCount = (image.Height + bandRows - 1) / bandRows;
  Bands bands(bandCount);
  auto compress = [&](size_t i, StageMark ready) {
    const StageTimer bandTimer(Stage::band, ready);
    const auto first = static_cast<uint32_t>(i * bandRows);
    const uint32_t end = std::min(image.Height, first + bandRows);
    bands[i].emplace(deflateBand(image, first, end, i + 1 == bandCount));
  };
  {
    TaskGroup group(pool);
    size_t started = 0;
    // Why bands stopped being queued. The producer calls in with its own
    // work half done, so nothing is thrown back at it.
    std::exception_ptr notQueued;
    // A band reads only rows before its end (its own and the one above), so
    // it can start once those are ready.
    auto startReadyBands = [&](uint32_t rows) {
      if (notQueued) return;
      size_t ready = started;
      while (ready < bandCount &&
             std::min<uint64_t>(image.Height, uint64_t{ready + 1} * bandRows) <= rows) {
        ++ready;
      }
      if (ready == started) return;
      const size_t base = started;
      const StageMark readyAt = StageMark::now();
      try {
        group.submit(ready - base,
                     [&compress, base, readyAt](size_t i) { compress(base + i, readyAt); });
      } catch (const std::exception&) {
        notQueued = std::current_exception();
        return;
      }
      started = ready;
    };
    if (Status produced = produce(startReadyBands); !produced.ok()) {
      return Error::wrap("producing rows", produced.error());
    }
    startReadyBands(image.Height);
    try {
      group.wait();
      if (notQueued) std::rethrow_exception(notQueued);
    } catch (const std::exception& e) {
      return Error::wrap("compressing image data", Error(e.what()));
    }
  }
  return joinBands(image, bands);
}

}  // namespace

PngEncodingPeak pngEncodingPeak(const PngImage& shape, size_t workers) {
  if (shape.Width == 0 || shape.Height == 0) return {};
  const uint32_t bandRows = rowsPerBand(shape, workers + 1, {});
  const uint64_t bandCount = (shape.Height + bandRows - 1) / bandRows;
  // No band is larger than the first.
  const uint64_t data = bandCount * deflatedBandBound(uint64_t{bandRows} * (shape.rowBytes() + 1));
  const uint64_t bands = data + bandCount * bandRecordBytes;
  // A running band holds its current row and the one above (FilteredRows).
  const uint64_t runningRows = (workers + 1) * 2 * shape.rowBytes();
  const uint64_t png = fixedPngBytes + bandCount * idatOverheadBytes + data;
  return {bands + runningRows, bands + png};
}

Result<std::string> encodePng(const PngImage& image, WorkerPool& pool,
                              const PngEncodeOptions& options) {
  return encodePngWhileProducing(
      image, pool,
      [&image](const RowsReady& ready) -> Status {
        ready(image.Height);
        return Status();
      },
      options);
}

Result<std::string> encodePngWhileProducing(const PngImage& image, WorkerPool& pool,
                                            const RowProducer& produce,
                                            const PngEncodeOptions& options) {
  if (image.Width == 0 || image.Height == 0) return Error("picture has no pixels");
  try {
    return encodeWhileProducing(image, pool, produce, options);
  } catch (const std::exception& e) {
    return Error::wrap("encoding", Error(e.what()));
  }
}

}  // namespace lumaro

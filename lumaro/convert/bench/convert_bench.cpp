// Times whole in-memory conversions of WebP files, and the deflate choices on their image data.
//
//   convert_bench [--runs N] FILE...      in-memory conversion: best and median wall time
//   convert_bench --to-png IN OUT         one conversion from file to file (for peak memory)
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "convert/png_encoder.h"
#include "convert/testing/png_inspect.h"
#include "convert/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, which the conversion then refuses.
std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The concatenated IDAT payload of a PNG, inflated: the filtered image data.
std::string imageDataOf(const std::string& png) {
  std::string idat;
  // Starts past the 8-byte signature. Length, type and CRC add 12 bytes to the n of data, so an
  // IHDR of 13 bytes at 8 puts the next chunk at 33.
  for (size_t pos = 8; pos + 12 <= png.size();) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<uint8_t>(png[pos + i]);
    // One zlib stream may be split over several IDAT chunks, so their payloads are joined before
    // inflating.
    if (png.compare(pos + 4, 4, "IDAT") == 0) idat.append(png, pos + 8, n);
    pos += 12 + n;
  }
  std::string out;
  z_stream zs{};
  inflateInit(&zs);
  zs.next_in = reinterpret_cast<Bytef*>(idat.data());
  zs.avail_in = static_cast<uInt>(idat.size());
  std::vector<char> buf(1 << 20);
  int rc = Z_OK;
  // Each pass yields up to 1 MiB; the loop ends at Z_STREAM_END or an error, and whatever was
  // inflated until then is returned.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

// Deflates the PNG's filtered bytes as a single stream with zlib and with libdeflate, then
// unfilters them so that encodePng can repeat both filtering and band deflating. The zlib size is
// the baseline for the percentages.
void compareDeflaters(const std::string& png) {
  const std::string data = imageDataOf(png);
  auto start = Clock::now();
  uLongf zlibSize = compressBound(static_cast<uLong>(data.size()));
  std::vector<Bytef> out(zlibSize);
  // zlibSize goes in as the buffer's capacity and comes back as the compressed size.
  compress2(out.data(), &zlibSize, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 6);
  const double zlibMs = millisSince(start);
  std::printf("    one zlib stream, level 6:      %8.1f ms  %9lu bytes\n", zlibMs,
              static_cast<unsigned long>(zlibSize));
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<char> dout(libdeflate_zlib_compress_bound(c, data.size()));
  // The clock restarts once the compressor and its buffer are set up, so only the compression is
  // timed.
  start = Clock::now();
  const size_t ldSize =
      libdeflate_zlib_compress(c, data.data(), data.size(), dout.data(), dout.size());
  const double ldMs = millisSince(start);
  libdeflate_free_compressor(c);
  std::printf("    one libdeflate stream, level 6: %7.1f ms  %9zu bytes\n", ldMs, ldSize);

  // The same rows through the parallel encoder with each band deflater.
  const auto inspected = lumaro::testing::inspectPng(png);
  // Colour type 6 has four samples a pixel, anything else counts as three: 16-bit RGBA takes 4 x
  // 16 / 8 = 8 bytes.
  const size_t pixelBytes = (inspected.colourType == 6 ? 4u : 3u) * inspected.bitDepth / 8u;
  const auto rows = lumaro::testing::unfilterImageData(
      inspected.imageData, pixelBytes * inspected.width, pixelBytes, inspected.height);
  lumaro::PngImage image;
  image.width = inspected.width;
  image.height = inspected.height;
  image.bitDepth = inspected.bitDepth;
  image.colourType = static_cast<lumaro::PngColourType>(inspected.colourType);
  // rows is captured by reference and must outlive image; it is only read, so calls for different
  // rows may overlap.
  image.writeRow = [&rows](uint32_t row, uint8_t* rowOut) {
    std::memcpy(rowOut, rows[row].data(), rows[row].size());
  };
  for (auto deflater : {lumaro::BandDeflater::zlib, lumaro::BandDeflater::libdeflate}) {
    double best = 1e9;
    size_t size = 0;
    for (int r = 0; r < 7; ++r) {
      const auto t = Clock::now();
      auto encoded = lumaro::encodePng(image, lumaro::WorkerPool::shared(), {0, deflater});
      best = std::min(best, millisSince(t));
      size = encoded->size();
    }
    // size is the whole PNG, chunk framing included, against a bare zlib stream: 1020 bytes to
    // 1000 prints +2.00%.
    std::printf(
        "    filter + deflate, %-10s bands: %6.1f ms  %9zu bytes (%+.2f%% vs one zlib stream)\n",
        deflater == lumaro::BandDeflater::zlib ? "zlib" : "libdeflate", best, size,
        100.0 * (static_cast<double>(size) / static_cast<double>(zlibSize) - 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--to-png") == 0) {
    lumaro::warmUpWebpDecoder();
    const std::string webp = readFile(argv[2]);
    const auto result = lumaro::convertWebpToPng(webp);
    if (result.failure) return 1;
    std::ofstream(argv[3], std::ios::binary) << result.png;
    return 0;
  }
  int runs = 15;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) {
    // atoi gives 0 for text that is no number; the floor of 1 keeps times from being empty when
    // times[0] is read.
    runs = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  // Done ahead of the loop so that the first timed run does not include the set-up.
  lumaro::warmUpWebpDecoder();
  for (int i = first; i < argc; ++i) {
    const std::string webp = readFile(argv[i]);
    std::vector<double> times;
    std::string png;
    for (int r = 0; r < runs; ++r) {
      const auto start = Clock::now();
      auto result = lumaro::convertWebpToPng(webp);
      times.push_back(millisSince(start));
      if (result.failure) {
        std::printf("%s: conversion failed\n", argv[i]);
        return 1;
      }
      png = std::move(result.png);
    }
    std::sort(times.begin(), times.end());
    // With 15 runs the median is times[7]; an even count takes the upper of the two middle times.
    std::printf("%s: best %.1f ms, median %.1f ms over %d runs, PNG %zu bytes\n", argv[i], times[0],
                times[times.size() / 2], runs, png.size());
    compareDeflaters(png);
  }
  return 0;
}

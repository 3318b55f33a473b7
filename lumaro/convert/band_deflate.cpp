// Band compression: rows produced, filtered, deflated by libdeflate and made joinable.
#include "lumaro/convert/band_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "lumaro/convert/deflate_blocks.h"
#include "lumaro/convert/png_filter.h"
#include "lumaro/convert/stage_timing.h"

namespace lumaro {
namespace {

// The PNG default deflate level.
constexpr int deflateLevel = 6;
// libdeflate never writes a block larger than the same bytes stored, and
// its compress bound allows 5 bytes of block headers per 5000 input bytes;
// 5 per 4096, and 5 for a last short block, are more than that.
constexpr uint64_t blockHeaderBytes = 5;
constexpr uint64_t minBlockBytes = 4096;
// The empty stored block that ends a band that is not last: one byte for its
// header bits at most, then LEN and NLEN.
constexpr uint64_t bandEndBytes = 5;

// Produces the filtered rows of a picture in order from a starting row,
// holding only the current and previous unfiltered rows.
class FilteredRows {
 public:
  FilteredRows(const PngImage& image, uint32_t startRow)
      : image_(image),
        next_(startRow),
        filter_(image.rowBytes(), image.pixelBytes()),
        current_(image.rowBytes()),
        above_(image.rowBytes(), 0) {
    if (startRow > 0) image_.WriteRow(startRow - 1, above_.data());
  }

  // Writes the next row's filter-type byte and filtered bytes to out.
  void next(uint8_t* out) {
    colour_.begin();
    image_.WriteRow(next_++, current_.data());
    colour_.end();
    filtering_.begin();
    filter_.filterRowInto(current_.data(), above_.data(), out);
    filtering_.end();
    std::swap(current_, above_);
  }

 private:
  StageTotal colour_{Stage::colourConversion};
  StageTotal filtering_{Stage::filtering};
  const PngImage& image_;
  uint32_t next_;
  RowFilter filter_;
  std::vector<uint8_t> current_;
  std::vector<uint8_t> above_;
};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread, kept between bands: allocating one costs more
// than compressing a small band.
libdeflate_compressor* threadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(deflateLevel));
  return compressor.get();
}

}  // namespace

Result<DeflatedBand> deflateBand(const PngImage& image, uint32_t firstRow, uint32_t endRow,
                                 bool last) {
  const size_t filteredRowBytes = image.rowBytes() + 1;
  // Scratch kept per thread: a band's input and the compressor's worst-case
  // output are far larger than what the band keeps, and reusing them saves
  // fresh pages on every band.
  thread_local std::vector<uint8_t> filtered;
  thread_local std::string compressed;
  const size_t length = size_t{endRow - firstRow} * filteredRowBytes;
  // Rows are filtered straight into place; the bytes past length are an
  // earlier, larger band's and are never read.
  if (filtered.size() < length) filtered.resize(length);
  {
    FilteredRows rows(image, firstRow);
    for (uint32_t y = firstRow; y < endRow; ++y) {
      rows.next(filtered.data() + size_t{y - firstRow} * filteredRowBytes);
    }
  }

  DeflatedBand band;
  band.Length = length;
  libdeflate_compressor* compressor = threadCompressor();
  if (!compressor) return Error("libdeflate_alloc_compressor failed");
  compressed.resize(libdeflate_deflate_compress_bound(compressor, length));
  size_t size = 0;
  {
    const StageTimer timer(Stage::deflate);
    size = libdeflate_deflate_compress(compressor, filtered.data(), length, compressed.data(),
                                       compressed.size());
  }
  if (size == 0) return Error("libdeflate_deflate_compress failed");
  const StageTimer joinTimer(Stage::bandJoin);
  band.Adler = libdeflate_adler32(1, filtered.data(), length);
  // Room for the empty stored block, so the band is allocated once, exactly.
  band.Data.reserve(size + bandEndBytes);
  band.Data.assign(compressed.data(), size);

  if (!last) {
    auto blocks = findFinalBlock(band.Data);
    if (!blocks) return Error::wrap("finding the band's final block", blocks.error());
    auto* bytes = reinterpret_cast<uint8_t*>(band.Data.data());
    const auto finalBit = static_cast<uint8_t>(1u << (blocks->StartBit % 8));
    if ((bytes[blocks->StartBit / 8] & finalBit) == 0) return Error("final block not found");
    bytes[blocks->StartBit / 8] &= static_cast<uint8_t>(~finalBit);
    // An empty stored block ends the band on a byte boundary, as a sync
    // flush would: a 3-bit header of zeros, zero padding, then LEN 0 and
    // NLEN 0xffff. Its header goes into the final byte's unused bits when
    // three are free, else into one more zero byte.
    const unsigned freeBits = static_cast<unsigned>(size * 8 - blocks->EndBit);
    bytes[size - 1] &= static_cast<uint8_t>(0xff >> freeBits);
    if (freeBits < 3) band.Data.push_back('\0');
    band.Data.append("\x00\x00\xff\xff", 4);
  }
  band.Crc = libdeflate_crc32(0, band.Data.data(), band.Data.size());
  return band;
}

uint64_t deflatedBandBound(uint64_t filteredBytes) {
  const uint64_t blocks = filteredBytes / minBlockBytes + 1;
  return filteredBytes + blocks * blockHeaderBytes + bandEndBytes;
}

}  // namespace lumaro

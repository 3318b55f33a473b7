// Band compression: rows produced, filtered and deflated with a few rows of buffer.
#include "convert/parallel_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "convert/png_filter.h"

namespace lumaro {
namespace {

// The PNG default deflate level.
constexpr int deflateLevel = 6;
// Deflate's window: back-references reach at most this far.
constexpr size_t windowBytes = 32768;
// Filtered rows are gathered into runs of this size before each deflate
// call, so narrow pictures do not pay one call per row.
constexpr size_t stagingBytes = 65536;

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
    if (startRow > 0) image_.writeRow(startRow - 1, above_.data());
  }

  std::span<const uint8_t> next() {
    image_.writeRow(next_++, current_.data());
    const auto filtered = filter_.filterRow(current_.data(), above_.data());
    std::swap(current_, above_);
    return filtered;
  }

 private:
  const PngImage& image_;
  uint32_t next_;
  RowFilter filter_;
  std::vector<uint8_t> current_;
  std::vector<uint8_t> above_;
};

// Owns a raw-deflate z_stream writing into a growing string.
class RawDeflater {
 public:
  RawDeflater() = default;
  ~RawDeflater() {
    if (initialised_) deflateEnd(&stream_);
  }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;

  Status init(std::string_view dictionary, size_t expectedOutput) {
    // Negative window bits: raw deflate, no zlib header or trailer; the
    // joined stream gets one of each.
    if (deflateInit2(&stream_, deflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Error("deflateInit2 failed");
    }
    initialised_ = true;
    if (!dictionary.empty() &&
        deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK) {
      return Error("deflateSetDictionary failed");
    }
    out_.resize(std::max<size_t>(expectedOutput, 4096));
    return std::nullopt;
  }

  Status write(const uint8_t* data, size_t size, int flush) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    while (true) {
      if (written_ == out_.size()) out_.resize(out_.size() + out_.size() / 2);
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data() + written_);
      stream_.avail_out = static_cast<uInt>(out_.size() - written_);
      const int rc = deflate(&stream_, flush);
      written_ = out_.size() - stream_.avail_out;
      if (rc == Z_STREAM_END) return std::nullopt;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Error("deflate failed");
      // Done once all input is taken and, for a flush, zlib left room to
      // spare (a full buffer may hide more pending output).
      if (stream_.avail_in == 0 && stream_.avail_out != 0 && flush != Z_FINISH) {
        return std::nullopt;
      }
    }
  }

  std::string take() {
    out_.resize(written_);
    return std::move(out_);
  }

 private:
  z_stream stream_{};
  bool initialised_ = false;
  std::string out_;
  size_t written_ = 0;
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

struct BlockLayout {
  uint64_t lastBlockStart = 0;  // bit offset of the final block's header
  uint64_t endBit = 0;          // bit offset just past the final block
};

// Walks a raw deflate stream block by block with zlib's inflate, which
// reports each block boundary to the bit; also proves the stream sound.
Result<BlockLayout> findBlocks(const std::string& stream) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return Error("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zs.avail_in = static_cast<uInt>(stream.size());
  std::vector<uint8_t> scratch(windowBytes * 2);
  BlockLayout layout;
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = scratch.data();
    zs.avail_out = static_cast<uInt>(scratch.size());
    rc = inflate(&zs, Z_BLOCK);
    // data_type: bits not yet used of the input taken, plus 128 when
    // stopped at a block boundary, plus 64 once the final block has begun.
    // So the boundary without 64 is the final block's start, and the one
    // with 64 is its end (before the stream end drops the padding bits).
    const uint64_t bit = uint64_t{zs.total_in} * 8 - (zs.data_type & 63);
    if (rc == Z_OK && (zs.data_type & 128) != 0) {
      if ((zs.data_type & 64) != 0) {
        layout.endBit = bit;
      } else {
        layout.lastBlockStart = bit;
      }
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("deflate stream does not decode");
  if (layout.endBit == 0) return Error("deflate stream end not found");
  return layout;
}

}  // namespace

Result<DeflatedBand> deflateBandWithLibdeflate(const PngImage& image, uint32_t firstRow,
                                               uint32_t endRow, bool last) {
  const size_t filteredRowBytes = image.rowBytes() + 1;
  // Scratch kept per thread: a band's input and the compressor's worst-case
  // output are far larger than what the band keeps, and reusing them saves
  // fresh pages on every band.
  thread_local std::vector<uint8_t> filtered;
  thread_local std::string compressed;
  filtered.clear();
  filtered.reserve(size_t{endRow - firstRow} * filteredRowBytes);
  FilteredRows rows(image, firstRow);
  for (uint32_t y = firstRow; y < endRow; ++y) {
    const auto row = rows.next();
    filtered.insert(filtered.end(), row.begin(), row.end());
  }

  DeflatedBand band;
  band.length = filtered.size();
  band.adler =
      static_cast<uint32_t>(adler32(1, filtered.data(), static_cast<uInt>(filtered.size())));
  libdeflate_compressor* compressor = threadCompressor();
  if (!compressor) return Error("libdeflate_alloc_compressor failed");
  compressed.resize(libdeflate_deflate_compress_bound(compressor, filtered.size()));
  const size_t size = libdeflate_deflate_compress(compressor, filtered.data(), filtered.size(),
                                                  compressed.data(), compressed.size());
  if (size == 0) return Error("libdeflate_deflate_compress failed");
  // Room for the empty stored block, so the band is allocated once, exactly.
  band.data.reserve(size + 5);
  band.data.assign(compressed.data(), size);

  if (!last) {
    auto blocks = findBlocks(band.data);
    if (!blocks) return blocks.error();
    auto* bytes = reinterpret_cast<uint8_t*>(band.data.data());
    const auto finalBit = static_cast<uint8_t>(1u << (blocks->lastBlockStart % 8));
    if ((bytes[blocks->lastBlockStart / 8] & finalBit) == 0) return Error("final block not found");
    bytes[blocks->lastBlockStart / 8] &= static_cast<uint8_t>(~finalBit);
    // An empty stored block ends the band on a byte boundary, as a sync
    // flush would: a 3-bit header of zeros, zero padding, then LEN 0 and
    // NLEN 0xffff. Its header goes into the final byte's unused bits when
    // three are free, else into one more zero byte.
    const unsigned freeBits = static_cast<unsigned>(size * 8 - blocks->endBit);
    bytes[size - 1] &= static_cast<uint8_t>(0xff >> freeBits);
    if (freeBits < 3) band.data.push_back('\0');
    band.data.append("\x00\x00\xff\xff", 4);
  }
  band.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(band.data.data()),
                                         static_cast<uInt>(band.data.size())));
  return band;
}

Result<DeflatedBand> deflateBandWithZlib(const PngImage& image, uint32_t firstRow, uint32_t endRow,
                                         bool last) {
  const size_t filteredRowBytes = image.rowBytes() + 1;
  // Enough rows before the band to cover the window, recomputed here rather
  // than passed between workers so that bands need not wait for each other.
  const uint32_t dictionaryRows = static_cast<uint32_t>(
      std::min<size_t>(firstRow, (windowBytes + filteredRowBytes - 1) / filteredRowBytes));
  FilteredRows rows(image, firstRow - dictionaryRows);

  std::string dictionary;
  for (uint32_t i = 0; i < dictionaryRows; ++i) {
    const auto row = rows.next();
    dictionary.append(reinterpret_cast<const char*>(row.data()), row.size());
  }
  if (dictionary.size() > windowBytes) dictionary.erase(0, dictionary.size() - windowBytes);

  const uint64_t bandBytes = uint64_t{endRow - firstRow} * filteredRowBytes;
  RawDeflater deflater;
  // Filtered photographic rows rarely shrink below a third.
  if (auto err = deflater.init(dictionary, static_cast<size_t>(bandBytes / 3))) return *err;

  DeflatedBand band;
  std::vector<uint8_t> staging;
  staging.reserve(stagingBytes + filteredRowBytes);
  for (uint32_t y = firstRow; y < endRow; ++y) {
    const auto row = rows.next();
    staging.insert(staging.end(), row.begin(), row.end());
    const bool end = y + 1 == endRow;
    if (staging.size() >= stagingBytes || end) {
      band.adler = static_cast<uint32_t>(
          adler32(band.adler, staging.data(), static_cast<uInt>(staging.size())));
      band.length += staging.size();
      const int flush = !end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
      if (auto err = deflater.write(staging.data(), staging.size(), flush)) return *err;
      staging.clear();
    }
  }
  band.data = deflater.take();
  band.data.shrink_to_fit();  // the output grew in steps; keep only what it holds
  band.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(band.data.data()),
                                         static_cast<uInt>(band.data.size())));
  return band;
}

}  // namespace lumaro

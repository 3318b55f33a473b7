// Band compression: rows produced, filtered and deflated with a few rows of buffer.
#include "convert/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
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

}  // namespace

Result<DeflatedBand> deflateBand(const PngImage& image, uint32_t firstRow, uint32_t endRow,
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
  band.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(band.data.data()),
                                         static_cast<uInt>(band.data.size())));
  return band;
}

}  // namespace lumaro

// Test-only PNG reading, independent of the encoder under test.
#include "lumaro/convert/testing/png_inspect.h"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace lumaro::testing {
namespace {

// Big-endian, as PNG stores its integers: 00 00 01 2C gives 300. The cast keeps a byte of 0x80 or
// more from being sign-extended over the higher bytes where char is signed. The caller must make
// sure that four bytes are there.
uint32_t be32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Appends the inflated bytes to out and returns an empty string on success, otherwise the reason
// for failure. Output inflated before an error stays in out.
std::string inflateAll(const std::string& deflated, std::vector<uint8_t>& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return "inflateInit failed";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  zs.avail_in = static_cast<uInt>(deflated.size());
  int rc = Z_OK;
  std::vector<uint8_t> buf(1 << 16);
  // A truncated stream can't spin here: once inflate can make no more progress it returns
  // Z_BUF_ERROR, which ends the loop and is reported below.
  while (rc == Z_OK) {
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
  }
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return "zlib stream does not end cleanly: " + std::to_string(rc);
  if (trailing) return "bytes after the zlib stream";
  return {};
}

}  // namespace

InspectedPng inspectPng(std::string_view png) {
  InspectedPng result;
  if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    result.ReadError = "no PNG signature";
    return result;
  }
  std::string idat;
  for (size_t pos = 8; pos < png.size();) {
    // 12 is the length, type and CRC fields at 4 bytes each, the size of a chunk without data.
    if (png.size() - pos < 12) {
      result.ReadError = "chunk cut short";
      return result;
    }
    const uint32_t length = be32(png, pos);
    // Subtracting from what is left, which the check above keeps from going below zero, avoids an
    // overflow that adding a huge length to pos could cause.
    if (png.size() - pos - 12 < length) {
      result.ReadError = "chunk cut short";
      return result;
    }
    const std::string type(png.substr(pos + 4, 4));
    result.ChunkTypes.push_back(type);
    // The IDAT chunks together hold one zlib stream that may be split anywhere, so they are joined
    // before inflating.
    if (type == "IDAT") idat.append(png.substr(pos + 8, length));
    pos += 12 + length;
  }
  // ImageData keeps the filter bytes and filtered rows, which spng's decoded samples no longer
  // show.
  if (auto err = inflateAll(idat, result.ImageData); !err.empty()) {
    result.ReadError = err;
    return result;
  }

  // Owned by a unique_ptr so that each early return below frees the context.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) {
    result.ReadError = std::string("spng_get_ihdr: ") + spng_strerror(rc);
    return result;
  }
  result.Width = ihdr.width;
  result.Height = ihdr.height;
  result.BitDepth = ihdr.bit_depth;
  result.ColourType = ihdr.color_type;
  result.Compression = ihdr.compression_method;
  result.FilterMethod = ihdr.filter_method;
  result.Interlace = ihdr.interlace_method;
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &size)) {
    result.ReadError = std::string("spng_decoded_image_size: ") + spng_strerror(rc);
    return result;
  }
  std::vector<uint8_t> raw(size);
  if (int rc = spng_decode_image(ctx.get(), raw.data(), raw.size(), SPNG_FMT_PNG, 0)) {
    result.ReadError = std::string("spng_decode_image: ") + spng_strerror(rc);
    return result;
  }
  if (ihdr.bit_depth == 16) {
    result.Samples.resize(size / 2);
    for (size_t i = 0; i < result.Samples.size(); ++i) {
      uint16_t v;  // SPNG_FMT_PNG gives host-endian 16-bit samples
      std::memcpy(&v, raw.data() + 2 * i, 2);
      result.Samples[i] = v;
    }
  } else {
    result.Samples.assign(raw.begin(), raw.end());
  }
  return result;
}

namespace {

// The value a PNG filter type predicts from the left (a), upper (b) and
// upper-left (c) bytes; type 0 and unknown types predict 0.
int predictor(int type, int a, int b, int c) {
  switch (type) {
    case 1:
      return a;
    case 2:
      return b;
    case 3:
      // The sum is taken in int and so doesn't wrap at 256: 200 and 100 give 150.
      return (a + b) / 2;
    case 4: {
      // With a = 10, b = 20 and c = 12, p is 18 and the distances are 8, 2 and 6, so b is chosen.
      // Ties go to a, then b, then c.
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      return (pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c;
    }
  }
  return 0;
}

}  // namespace

// Scores each filter over the whole row, one byte at a time, and returns the type with the lowest
// sum. Neighbours come from the unfiltered rows, and above must be at least as long as row.
uint8_t referenceFilterChoice(const std::vector<uint8_t>& row, const std::vector<uint8_t>& above,
                              size_t pixelBytes) {
  auto left = [&](const std::vector<uint8_t>& r, size_t i) -> int {
    return i >= pixelBytes ? r[i - pixelBytes] : 0;
  };
  auto filtered = [&](int type, size_t i) -> uint8_t {
    return static_cast<uint8_t>(row[i] - predictor(type, left(row, i), above[i], left(above, i)));
  };
  // Has to agree with filterTrialOrder in png_filter.h, since the order decides ties.
  const int order[] = {2, 4, 0, 1, 3};  // Up, Paeth, None, Sub, Average
  int best = -1;
  long bestScore = 0;
  for (int type : order) {
    long score = 0;
    for (size_t i = 0; i < row.size(); ++i) {
      const int v = filtered(type, i);
      // The distance to zero modulo 256: 250 counts as 6, and 128 as 128.
      score += std::min(v, 256 - v);
    }
    // The strict comparison keeps the earlier filter on a tie; best < 0 accepts the first one
    // whatever it scores.
    if (best < 0 || score < bestScore) {
      best = type;
      bestScore = score;
    }
  }
  return static_cast<uint8_t>(best);
}

// Rebuilds rows from top to bottom, each from its filter byte and the finished row above. Data
// that is too short gives fewer than height rows, without an error.
std::vector<std::vector<uint8_t>> unfilterImageData(const std::vector<uint8_t>& data,
                                                    size_t rowBytes, size_t pixelBytes,
                                                    uint32_t height) {
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint8_t> above(rowBytes, 0);
  for (uint32_t y = 0; y < height && (y + 1) * (rowBytes + 1) <= data.size(); ++y) {
    const uint8_t* in = data.data() + y * (rowBytes + 1);
    std::vector<uint8_t> row(rowBytes);
    for (size_t i = 0; i < rowBytes; ++i) {
      // The left neighbour is read from row, not from in, because prediction needs rebuilt bytes;
      // this is why i must run upwards.
      const int a = i >= pixelBytes ? row[i - pixelBytes] : 0, b = above[i],
                c = i >= pixelBytes ? above[i - pixelBytes] : 0;
      // The cast wraps modulo 256, undoing the encoder's wrapped subtraction: 250 plus a
      // prediction of 10 gives 4.
      row[i] = static_cast<uint8_t>(in[1 + i] + predictor(in[0], a, b, c));
    }
    rows.push_back(row);
    above = row;
  }
  return rows;
}

}  // namespace lumaro::testing

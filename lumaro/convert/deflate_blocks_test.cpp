// The code walker against zlib's inflate, which reports each block boundary to the bit.
#include "lumaro/convert/deflate_blocks.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace lumaro {
namespace {

// The final block's bounds as zlib's inflate sees them, stopping at every
// block boundary (Z_BLOCK); its data_type then tells the unused bits of the
// input taken, whether it stands at a boundary (128) and whether the final
// block has begun (64).
FinalBlock referenceFinalBlock(const std::string& stream) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  zs.avail_in = static_cast<uInt>(stream.size());
  std::vector<uint8_t> scratch(1 << 16);
  FinalBlock block;
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = scratch.data();
    zs.avail_out = static_cast<uInt>(scratch.size());
    rc = inflate(&zs, Z_BLOCK);
    const uint64_t bit = uint64_t{zs.total_in} * 8 - (zs.data_type & 63);
    if (rc == Z_OK && (zs.data_type & 128) != 0) {
      if ((zs.data_type & 64) != 0) {
        block.EndBit = bit;
      } else {
        block.StartBit = bit;
      }
    }
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return block;
}

std::string libdeflateRaw(const std::string& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::string zlibRaw(const std::string& data, int level, int strategy) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Photo-like bytes (a noisy ramp), pure noise, long runs, a little text,
// bytes of very unequal frequency (codes up to 15 bits long), and noise
// repeated from far back (distances with 13 extra bits).
std::string sample(const std::string& kind, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::geometric_distribution<int> skew(0.3);
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    if (kind == "noise") data[i] = static_cast<char>(rng());
    if (kind == "ramp") data[i] = static_cast<char>(i / 7 + rng() % 5);
    if (kind == "runs") data[i] = static_cast<char>((i / 1000) % 3);
    if (kind == "text") data[i] = "the quick brown fox "[i % 20];
    if (kind == "skewed") data[i] = static_cast<char>(std::min(skew(rng), 255));
    if (kind == "far") data[i] = i < 30000 ? static_cast<char>(rng()) : data[i - 30000];
  }
  return data;
}

TEST(DeflateBlocks, FinalBlockMatchesZlib) {
  struct Stream {
    std::string name;
    std::string bytes;
  };
  std::vector<Stream> streams;
  for (const char* kind : {"noise", "ramp", "runs", "text", "skewed", "far"}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{300}, size_t{70000}, size_t{900000}}) {
      const std::string data = sample(kind, n, static_cast<unsigned>(n));
      const std::string what = std::string(kind) + " " + std::to_string(n);
      for (int level : {0, 1, 6, 12}) {
        streams.push_back(
            {what + " libdeflate " + std::to_string(level), libdeflateRaw(data, level)});
      }
      streams.push_back({what + " zlib fixed codes", zlibRaw(data, 6, Z_FIXED)});
      streams.push_back({what + " zlib stored", zlibRaw(data, 0, Z_DEFAULT_STRATEGY)});
      streams.push_back({what + " zlib runs", zlibRaw(data, 6, Z_RLE)});
      streams.push_back({what + " zlib literals only", zlibRaw(data, 6, Z_HUFFMAN_ONLY)});
    }
  }
  for (const auto& s : streams) {
    SCOPED_TRACE(s.name);
    const FinalBlock want = referenceFinalBlock(s.bytes);
    const auto got = findFinalBlock(s.bytes);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->StartBit, want.StartBit);
    EXPECT_EQ(got->EndBit, want.EndBit);
  }
}

TEST(DeflateBlocks, RefusesDamagedStreams) {
  const std::string good = libdeflateRaw(sample("ramp", 70000, 3), 6);
  // Literals only, nearly all zero bytes: literal 0 gets the one-bit code of
  // all zeros, which is also what the walker reads past the end.
  const std::string zeros =
      zlibRaw(std::string(70000, '\0') + sample("noise", 300, 5), 6, Z_HUFFMAN_ONLY);
  std::string reserved = good;
  reserved[0] = static_cast<char>(reserved[0] | 0x06);  // block type 3
  const struct {
    const char* name;
    std::string stream;
    const char* message;
  } cases[] = {
      {"empty", "", "stream cut short"},
      {"cut in half", good.substr(0, good.size() / 2), "stream cut short"},
      {"reserved block type", reserved, "reserved block type"},
      {"stored length check", std::string("\x01\x05\x00\x00\x00", 5) + "hello",
       "stored block length check fails"},
      {"stored block cut short", std::string("\x01\x05\x00\xfa\xff", 5) + "hel",
       "stream cut short"},
      {"non-final block only", std::string("\x00\x00\x00\xff\xff", 5), "stream cut short"},
      {"cut short where zeros read as a literal", zeros.substr(0, zeros.size() / 2),
       "stream cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = findFinalBlock(c.stream);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace lumaro

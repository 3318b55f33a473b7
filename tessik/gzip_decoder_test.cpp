/*
 * Round-trips data through zlib's compressor and gunzip, then checks that gunzip refuses damaged
 * input. Except for one plain text, the broken inputs are cut or altered copies of a valid gzipOf
 * stream.
 */
#include "tessik/gzip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace tessik {
namespace {

// Compresses with zlib's gzip wrapper, independently of the decoder's loop.
std::string gzipOf(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  // The single Z_FINISH call must fit all its output here; deflateBound needs the initialised
  // stream, and the resize below trims the unused tail.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(Gunzip, DecodesWholeStreams) {
  std::string large;
  // Over 1 MB of text, so gunzip has to refill its 64 KiB chunk many times. The largest product,
  // 199999 * 7919 = 1583792081, still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) large += std::to_string(i * 7919 % 1000003) + "\n";
  const std::string cases[] = {"", "<html>2</html>", large, std::string("\0\xFF\x01", 3)};
  for (const auto& original : cases) {
    const auto decoded = gunzip(gzipOf(original));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, original);
  }
  // Zero bytes of input take gunzip's early return, while the gzipped empty string above goes
  // through inflate.
  const auto empty = gunzip("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  const auto joined = gunzip(gzipOf("first ") + gzipOf("second"));
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, "first second");
}

TEST(Gunzip, RejectsBrokenStreams) {
  const std::string good = gzipOf("<table><form><table><td>2</td></table></form></table>");
  std::string corrupt = good;
  // XOR with a non-zero value always changes the byte, here one between the gzip header and
  // trailer.
  corrupt[corrupt.size() / 2] ^= 0x55;
  const std::string inputs[] = {
      "plain text, not gzip",           // wrong magic
      good.substr(0, good.size() - 5),  // cut short inside the trailer
      good.substr(0, 12),               // cut short inside the data
      corrupt,
  };
  for (const auto& input : inputs) {
    const auto decoded = gunzip(input);
    ASSERT_FALSE(decoded) << input.size();
    EXPECT_EQ(decoded.error().message().rfind("gzip: ", 0), 0u) << decoded.error().message();
  }
}

}  // namespace
}  // namespace tessik

// Tests of the incremental gunzip.
#include "lumaro/fetch/gzip_decoder.h"

#include <gtest/gtest.h>

#include "lumaro/testing/fake_upstream.h"

namespace lumaro {
namespace {

using testing::gzipCompress;

// Builds "0,919,838,..." and so on, 77,800 bytes in all: more than the decoder's 64 KiB slice, so
// one unbounded write has to go round its loop more than once. The largest product, 19999 * 7919,
// still fits an int.
std::string sample() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 1000) + ",";
  return text;
}

// Decodes data fed in pieces of the given size, at most step bytes of output
// per write; empty optional on failure.
std::optional<std::string> decodeInPieces(std::string_view data, std::size_t piece,
                                          std::size_t step = std::string::npos) {
  GzipDecoder decoder;
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    std::string_view rest = data.substr(at, piece);
    // Goes on with an empty rest while output is owed, since a bounded write may have taken all
    // its input before handing over what it decodes to.
    while (!rest.empty() || decoder.pendingOutput()) {
      const std::size_t before = out.size();
      Result<std::size_t> used = decoder.write(rest, out, step);
      if (!used) return std::nullopt;
      // Broken promises return a text instead of nullopt, so they fail the tests that expect
      // damage as well as those that expect content.
      if (out.size() - before > step) return "more than one step of output";
      // Without this check, a write that neither takes, makes nor owes anything would loop
      // forever.
      if (!rest.empty() && *used == 0 && out.size() == before && !decoder.pendingOutput()) {
        return "no progress";
      }
      rest.remove_prefix(*used);
    }
  }
  // A stream cut short passes every write; only finish() reports it.
  if (!decoder.finish().ok()) return std::nullopt;
  return out;
}

TEST(GzipDecoderTest, DecodesWhateverThePieceSize) {
  std::string original = sample();
  std::string packed = gzipCompress(original);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, packed.size()}) {
    EXPECT_EQ(decodeInPieces(packed, piece), original) << "piece size " << piece;
  }
}

TEST(GzipDecoderTest, DecodesWhateverTheOutputStep) {
  std::string original = sample();
  std::string packed = gzipCompress(original);
  // Step 65536 equals the decoder's slice, the edge where a full slice and a reached limit
  // coincide.
  for (std::size_t step : {std::size_t{1}, std::size_t{13}, std::size_t{65536}}) {
    for (std::size_t piece : {std::size_t{1}, packed.size()}) {
      EXPECT_TRUE(decodeInPieces(packed, piece, step) == original)
          << "step " << step << ", piece size " << piece;
    }
  }
}

TEST(GzipDecoderTest, AFewBytesThatInflateFarAreDecodedStepByStep) {
  // About a thousandfold: one piece of input owes many steps of output.
  const std::string original(8 << 20, '\0');
  const std::string packed = gzipCompress(original);
  ASSERT_LT(packed.size(), 16u << 10);
  GzipDecoder decoder;
  std::string out;
  std::string_view rest = packed;
  int writes = 0;
  while (!rest.empty() || decoder.pendingOutput()) {
    Result<std::size_t> used = decoder.write(rest, out, 256 << 10);
    ASSERT_TRUE(used.ok()) << used.error().message();
    rest.remove_prefix(*used);
    ++writes;
    // Bounds the running total: after n writes, at most n * 256 KiB may have come out.
    ASSERT_LE(out.size(), std::size_t(writes) * (256 << 10));
  }
  EXPECT_TRUE(decoder.finish().ok());
  EXPECT_EQ(out, original);
  // 8 MiB in steps of 256 KiB takes 32 writes; one more may be needed to learn that nothing is
  // owed.
  EXPECT_GE(writes, 32);
}

TEST(GzipDecoderTest, ConcatenatedMembersDecodeToTheirConcatenation) {
  std::string packed = gzipCompress("first,") + gzipCompress("second");
  // Pieces of 5 bytes split the second member's 10-byte header, so the decoder must carry a
  // half-read header between writes.
  EXPECT_EQ(decodeInPieces(packed, 5), "first,second");
}

// No write happens at all; finish() accepts a stream that never saw input.
TEST(GzipDecoderTest, EmptyInputIsEmptyContent) { EXPECT_EQ(decodeInPieces("", 1), ""); }

TEST(GzipDecoderTest, DamagedStreamsFail) {
  std::string packed = gzipCompress(sample());
  std::string flipped = packed;
  flipped[packed.size() / 2] = static_cast<char>(flipped[packed.size() / 2] ^ 0x55);
  std::string badTrailer = packed;
  // The gzip trailer is 4 bytes of CRC-32, then 4 of length, so the sixth byte from the end lies
  // in the checksum; the data itself still inflates.
  badTrailer[packed.size() - 6] = static_cast<char>(badTrailer[packed.size() - 6] ^ 1);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"cut short", packed.substr(0, packed.size() - 10)},
      {"only the header", packed.substr(0, 10)},
      {"flipped byte", flipped},
      {"bad checksum", badTrailer},
      {"not gzip at all", "plain text body"},
      {"garbage after a member", packed + "xyz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeInPieces(c.data, 100), std::nullopt) << c.name;
    // Steps of 7 bytes make the error surface in a later write, after output was already handed
    // over.
    EXPECT_EQ(decodeInPieces(c.data, 100, 7), std::nullopt) << c.name << ", in steps";
  }
}

}  // namespace
}  // namespace lumaro

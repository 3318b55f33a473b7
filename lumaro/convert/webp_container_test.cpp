// Every container rule, as a table of byte-built files and the outcome each must give.
#include "lumaro/convert/webp_container.h"

#include <gtest/gtest.h>

#include "lumaro/convert/testing/webp_fixtures.h"

namespace lumaro {
namespace {

using testing::chunk;
using testing::extendedHeader;
using testing::riff;

// Builds small WebP files byte by byte, runs them through parseWebpContainer and compares the
// outcome with what each must give. The local helpers make payloads and patch the RIFF length; the
// fixtures wrap payloads into chunks and whole files. A table of named cases feeds one test, which
// expects either an exact error text or a layout. A second test checks the bytes that the layout's
// views show. Nearly all the pictures are 4x2, so a case differs from a good file mainly in the
// rule it is about.
std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A key-frame header (frame tag, start code, sizes) and a few bytes after it;
// the container never decodes further than this.
std::string keyFrame(uint32_t widthField, uint32_t heightField) {
  // The explicit length keeps the zero byte at index 2, which would otherwise end the string
  // there. 0x90 has bit 0 clear, which marks a key frame; the inter frame case swaps in 0x91. The
  // payload comes to 6 + 4 + 4 = 14 bytes, an even number, so no pad byte follows it.
  return std::string("\x90\x01\x00\x9d\x01\x2a", 6) + le16(widthField) + le16(heightField) +
         std::string("\x02\x00\x34\x25", 4);
}

// Packs both sizes as the parser unpacks them: 14 bits each, stored less one, height above width.
// For 4x2 the bits are 3 | 1 << 14 = 0x4003, giving the bytes 2f 03 40 00 00. Sizes must be 1 to
// 16384: 0 would wrap around and a larger width would spill into the height.
std::string losslessHeader(uint32_t width, uint32_t height) {
  const uint32_t bits = (width - 1) | (height - 1) << 14;
  std::string s = "\x2f";
  // Lowest byte first, the order readLe32 expects.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(bits >> (8 * i)));
  return s;  // five bytes: an odd payload length
}

// Overwrites bytes 4 to 7, the little-endian RIFF length, and leaves the rest alone, so the
// declared length can disagree with the real size. Takes a copy, so a shared base file stays
// intact; it must hold at least 8 bytes.
std::string withRiffLength(std::string file, uint32_t length) {
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<char>(length >> (8 * i));
  return file;
}

constexpr uint8_t alphaFlag = 0x10;
// One zero byte, then one byte for each of the 4 * 2 pixels. The 9 bytes are an odd length, so the
// parser must also step over a pad byte to reach the image chunk.
const std::string rawAlpha4x2 = std::string("\x00", 1) + std::string(8, '\xff');

// Rows fill these fields by position, so their order matters; error rows stop after the third
// field and leave the rest at their defaults.
struct Case {
  const char* name;
  std::string file;
  // Either the expected error text, or (when empty) the expected layout.
  std::string error;
  BitstreamKind kind = BitstreamKind::lossy;
  // The size in the image chunk's own header, for which 0 is a valid expectation: the container
  // accepts a key frame of width 0.
  uint32_t width = 0;
  uint32_t height = 0;
  bool hasAlpha = false;
};

std::vector<Case> cases() {
  // 8 header bytes and 14 of payload, so the chunk ends at byte 34 of simpleLossy. A RIFF length
  // of 4 + 8 + 13 = 25 puts the end at 33, one byte too early.
  const std::string lossy = chunk("VP8 ", keyFrame(4, 2));
  // The 5-byte payload is odd. As an image chunk it is accepted even when the RIFF length stops
  // before the pad byte, because the parser returns before it looks for one.
  const std::string lossless = chunk("VP8L", losslessHeader(4, 2));
  const std::string simpleLossy = riff({lossy});
  // The canvas rows sit on both sides of the limit: 2^24 * 128 is 2^31, one more than allowed,
  // while 2^24 * 127 passes the area check and fails only on the comparison with the 4x2 frame.
  return {
      {"empty body", "", "not a RIFF WEBP file"},
      {"header only, no chunk", riff({}), "no image chunk"},
      {"eleven bytes", simpleLossy.substr(0, 11), "not a RIFF WEBP file"},
      {"RIFX byte order", "RIFX" + simpleLossy.substr(4), "not a RIFF WEBP file"},
      {"other form type", simpleLossy.substr(0, 8) + "WEBQ" + simpleLossy.substr(12),
       "not a RIFF WEBP file"},
      {"marker elsewhere", "<html>WEBP</html>", "not a RIFF WEBP file"},
      {"RIFF length 3", withRiffLength(simpleLossy, 3), "RIFF length below 4"},
      {"RIFF length 4, no chunk", withRiffLength(simpleLossy, 4), "no image chunk"},
      {"simple lossy", simpleLossy, "", BitstreamKind::lossy, 4, 2},
      {"simple lossless", riff({lossless}), "", BitstreamKind::lossless, 4, 2},
      {"chunk header cut short", simpleLossy.substr(0, 12 + 7), "chunk header cut short"},
      {"chunk cut short by the body", simpleLossy.substr(0, simpleLossy.size() - 1),
       "chunk runs past the end of the file"},
      {"chunk longer than the RIFF length", withRiffLength(simpleLossy, 4 + 8 + 13),
       "chunk runs past the end of the file"},
      {"RIFF length beyond the body", withRiffLength(simpleLossy, 1000), "", BitstreamKind::lossy,
       4, 2},
      {"trailing bytes after the RIFF length", simpleLossy + "trailing junk", "",
       BitstreamKind::lossy, 4, 2},
      {"chunks after the image are not read", riff({lossy, "garbage!"}), "", BitstreamKind::lossy,
       4, 2},
      {"odd unknown chunk with pad byte", riff({chunk("ICCP", "abc"), lossy}), "",
       BitstreamKind::lossy, 4, 2},
      {"odd unknown chunk without pad byte",
       riff({std::string("ICCP\x03\x00\x00\x00", 8) + "abc" + lossy}),
       "chunk runs past the end of the file"},
      {"odd last chunk without pad byte within the length",
       withRiffLength(riff({chunk("ICCP", "abc")}), 4 + 8 + 3), "pad byte missing"},
      {"odd image chunk needs no pad byte",
       withRiffLength(riff({lossless}), static_cast<uint32_t>(4 + lossless.size() - 1)), "",
       BitstreamKind::lossless, 4, 2},
      {"animation chunks only",
       riff({extendedHeader(0x02, 4, 2), chunk("ANIM", std::string(6, '\0')),
             chunk("ANMF", std::string(16, '\0') + lossy)}),
       "no image chunk"},
      {"extended lossy", riff({extendedHeader(0, 4, 2), lossy}), "", BitstreamKind::lossy, 4, 2},
      {"chunk before the extended header",
       riff({chunk("EXIF", "xy"), extendedHeader(0, 4, 2), lossy}), "", BitstreamKind::lossy, 4, 2},
      {"other flags ignored", riff({extendedHeader(0x2e, 4, 2), lossy}), "", BitstreamKind::lossy,
       4, 2},
      {"second extended header", riff({extendedHeader(0, 4, 2), extendedHeader(0, 4, 2), lossy}),
       "second extended header"},
      {"extended header of length 9", riff({chunk("VP8X", std::string(9, '\0')), lossy}),
       "extended header length is not 10"},
      {"extended header of length 11", riff({chunk("VP8X", std::string(11, '\0')), lossy}),
       "extended header length is not 10"},
      {"canvas area 2^31", riff({extendedHeader(0, 1 << 24, 128), lossy}), "canvas area too large"},
      {"canvas area just below 2^31 passes the area check",
       riff({extendedHeader(0, 1 << 24, 127), lossy}), "lossy frame size differs from the canvas"},
      {"lossy frame wider than the canvas", riff({extendedHeader(0, 3, 2), lossy}),
       "lossy frame size differs from the canvas"},
      {"lossy frame shorter than the canvas", riff({extendedHeader(0, 4, 3), lossy}),
       "lossy frame size differs from the canvas"},
      {"lossless image differs from the canvas", riff({extendedHeader(0, 4, 3), lossless}),
       "lossless image size differs from the canvas"},
      {"lossy with alpha",
       riff({extendedHeader(alphaFlag, 4, 2), chunk("ALPH", rawAlpha4x2), lossy}), "",
       BitstreamKind::lossy, 4, 2, true},
      {"alpha flag without alpha chunk", riff({extendedHeader(alphaFlag, 4, 2), lossy}),
       "alpha flag set but no alpha chunk precedes"},
      {"alpha chunk after the lossy chunk",
       riff({extendedHeader(alphaFlag, 4, 2), lossy, chunk("ALPH", rawAlpha4x2)}),
       "alpha flag set but no alpha chunk precedes"},
      {"alpha chunk without extended header", riff({chunk("ALPH", rawAlpha4x2), lossy}),
       "alpha chunk without the alpha flag"},
      {"alpha chunk without the alpha flag",
       riff({extendedHeader(0, 4, 2), chunk("ALPH", rawAlpha4x2), lossy}),
       "alpha chunk without the alpha flag"},
      {"second alpha chunk",
       riff({extendedHeader(alphaFlag, 4, 2), chunk("ALPH", rawAlpha4x2),
             chunk("ALPH", rawAlpha4x2), lossy}),
       "second alpha chunk"},
      {"alpha chunk before lossless",
       riff({extendedHeader(alphaFlag, 4, 2), chunk("ALPH", rawAlpha4x2), lossless}),
       "alpha chunk before a lossless image"},
      {"lossless with alpha flag and no alpha chunk",
       riff({extendedHeader(alphaFlag, 4, 2), lossless}), "", BitstreamKind::lossless, 4, 2},
      {"inter frame", riff({chunk("VP8 ", "\x91" + keyFrame(4, 2).substr(1))}),
       "lossy frame is not a key frame"},
      {"key frame without start code", riff({chunk("VP8 ", keyFrame(4, 2).replace(3, 1, "\x9e"))}),
       "lossy key frame lacks its start code"},
      {"key frame header of 9 bytes", riff({chunk("VP8 ", keyFrame(4, 2).substr(0, 9))}),
       "lossy frame header cut short"},
      {"scaling bits ignored against the canvas",
       riff({extendedHeader(0, 4, 2), chunk("VP8 ", keyFrame(0x4004, 0xc002))}), "",
       BitstreamKind::lossy, 4, 2},
      {"key frame of width 0", riff({chunk("VP8 ", keyFrame(0, 2))}), "", BitstreamKind::lossy, 0,
       2},
      {"key frame of height 0 (scaling bits set)", riff({chunk("VP8 ", keyFrame(4, 0x8000))}), "",
       BitstreamKind::lossy, 4, 0},
      {"lossless header of 4 bytes", riff({chunk("VP8L", losslessHeader(4, 2).substr(0, 4))}),
       "lossless header cut short"},
      {"lossless without signature", riff({chunk("VP8L", "\x2e" + losslessHeader(4, 2).substr(1))}),
       "lossless header lacks its signature"},
      {"largest lossless size", riff({chunk("VP8L", losslessHeader(16384, 16384))}), "",
       BitstreamKind::lossless, 16384, 16384},
  };
}

TEST(WebpContainer, RulesTable) {
  for (const Case& c : cases()) {
    // All rows share the assertions below, so the name is what tells which one failed.
    SCOPED_TRACE(c.name);
    auto layout = parseWebpContainer(c.file);
    if (!c.error.empty()) {
      // Stops the whole test, later rows included, rather than asking a successful result for its
      // error.
      ASSERT_FALSE(layout.ok());
      // Comparing the full text shows which rule fired, not just that one did; this also pins the
      // order in which the rules apply.
      EXPECT_EQ(layout.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(layout.ok()) << layout.error().message();
    EXPECT_EQ(layout->Kind, c.kind);
    // The scaling row expects the masked size: 0x4004 & 0x3fff is 4, and 0xc002 & 0x3fff is 2.
    EXPECT_EQ(layout->Width, c.width);
    EXPECT_EQ(layout->Height, c.height);
    EXPECT_EQ(layout->Alpha.has_value(), c.hasAlpha);
  }
}

TEST(WebpContainer, ViewsPointAtThePayloads) {
  const std::string frame = keyFrame(4, 2);
  // Kept in a named string because the layout's views point into it and must not outlive it.
  const std::string file =
      riff({extendedHeader(alphaFlag, 4, 2), chunk("ALPH", rawAlpha4x2), chunk("VP8 ", frame)});
  auto layout = parseWebpContainer(file);
  ASSERT_TRUE(layout.ok()) << layout.error().message();
  EXPECT_EQ(layout->Bitstream, frame);
  // Nine bytes exactly: the view follows the chunk's declared length, so neither the chunk header
  // nor the pad byte is part of it.
  EXPECT_EQ(*layout->Alpha, rawAlpha4x2);
}

}  // namespace
}  // namespace lumaro

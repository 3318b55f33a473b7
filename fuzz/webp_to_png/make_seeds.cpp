// Writes the seed corpus of the WebP conversion fuzz target: the kinds of
// file the conversion tests use, encoded by cwebp and img2webp from the same
// synthetic pictures, plus byte-built containers at the edges of what the
// container parser accepts.
// Run by hand: make_webp_seeds DIR (needs cwebp and img2webp on PATH).
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "lumaro/convert/testing/webp_fixtures.h"

namespace {

using lumaro::testing::chunk;
using lumaro::testing::encodeAnimation;
using lumaro::testing::encodeWithCwebp;
using lumaro::testing::extendedHeader;
using lumaro::testing::findChunk;
using lumaro::testing::makePhotoLike;
using lumaro::testing::riff;

// Each seed is first built in memory as a pair of file name and bytes, then the list is written
// out in order to the directory given as the one argument. Two sources feed it: whole files
// straight from the encoders, and containers put together from chunks whose bitstreams findChunk
// lifts out of such files. The pictures' numeric arguments are fixed here, so a seed changes only
// with the encoders or helpers. The constant is the alpha bit in the flags of a VP8X header.
constexpr uint8_t alphaFlag = 0x10;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_webp_seeds DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string lossy = encodeWithCwebp(makePhotoLike(9, 7, false, 1), {"-q", "75"});
  // The space belongs to the four-character chunk id. This payload goes into three of the
  // hand-built files below, so an extended header placed before it must give the same 9 by 7 size.
  const std::string lossyFrame = findChunk(lossy, "VP8 ");
  const std::string alphaLossy =
      encodeWithCwebp(makePhotoLike(9, 7, true, 2), {"-q", "60", "-alpha_method", "1"});
  // In raw_alpha_filtered the ALPH header byte 0x04 has method bits 0 (uncompressed) and filter
  // bits 1 (horizontal), and 63 bytes follow because an uncompressed 9 by 7 plane has one byte per
  // pixel. The ICCP payload "abc" has an odd length, which RIFF follows with a pad byte. The text
  // seed has WEBP at offset 6 and no RIFF at the start.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"lossy_9x7.webp", lossy},
      {"lossy_odd_13x5.webp", encodeWithCwebp(makePhotoLike(13, 5, false, 3), {"-q", "40"})},
      {"lossy_alpha_lossless_plane.webp", alphaLossy},
      {"lossy_alpha_raw_best_filter.webp",
       encodeWithCwebp(makePhotoLike(8, 6, true, 4),
                       {"-q", "50", "-alpha_method", "0", "-alpha_filter", "best"})},
      {"lossy_alpha_fast_filter.webp",
       encodeWithCwebp(makePhotoLike(10, 4, true, 5),
                       {"-q", "50", "-alpha_method", "1", "-alpha_filter", "fast"})},
      {"lossy_metadata.webp",
       encodeWithCwebp(makePhotoLike(6, 6, false, 6), {"-q", "30", "-metadata", "all"})},
      {"lossless_opaque.webp",
       encodeWithCwebp(makePhotoLike(11, 7, false, 7), {"-lossless", "-exact"})},
      {"lossless_alpha.webp",
       encodeWithCwebp(makePhotoLike(9, 9, true, 8), {"-lossless", "-exact"})},
      {"lossless_small_z9.webp",
       encodeWithCwebp(makePhotoLike(5, 3, true, 9), {"-lossless", "-z", "9"})},
      {"animation.webp",
       encodeAnimation({makePhotoLike(4, 4, false, 1), makePhotoLike(4, 4, false, 2)})},
      {"extended_lossy.webp", riff({extendedHeader(0, 9, 7), chunk("VP8 ", lossyFrame)})},
      {"extended_lossless_alpha_flag.webp",
       riff({extendedHeader(alphaFlag, 11, 7),
             chunk("VP8L", findChunk(encodeWithCwebp(makePhotoLike(11, 7, false, 7),
                                                     {"-lossless", "-exact"}),
                                     "VP8L"))})},
      {"raw_alpha_filtered.webp",
       riff({extendedHeader(alphaFlag, 9, 7),
             chunk("ALPH", std::string(1, '\x04') + std::string(63, '\x80')),
             chunk("VP8 ", lossyFrame)})},
      {"odd_unknown_chunk.webp", riff({chunk("ICCP", "abc"), chunk("VP8 ", lossyFrame)})},
      {"header_only.webp", riff({})},
      {"marker_in_text.txt", "<html>WEBP</html>"},
  };
  for (const auto& [name, bytes] : seeds) {
    // An empty string stands for a seed that could not be made. The run stops there, with the
    // seeds earlier in the list already on disk.
    if (bytes.empty()) {
      std::fprintf(stderr, "could not make %s\n", name.c_str());
      return 1;
    }
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  }
  std::printf("wrote %zu seeds to %s\n", seeds.size(), dir.c_str());
  return 0;
}

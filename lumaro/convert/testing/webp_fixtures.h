// Test-only WebP fixtures: pictures encoded by cwebp/img2webp at test time, and byte-built
// containers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::testing {

// An 8-bit RGBA source picture.
struct SourcePicture {
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::vector<uint8_t> Rgba;
};

// A smooth, photo-like picture with some noise; alpha varies over the picture
// (0, 255 and values between) when withAlpha is set, else it is all 255.
SourcePicture makePhotoLike(uint32_t width, uint32_t height, bool withAlpha, uint32_t seed = 1);

// Every sample drawn at random, so that neither WebP nor PNG can compress the
// picture; alpha too when withAlpha is set, else it is all 255.
SourcePicture makeNoise(uint32_t width, uint32_t height, bool withAlpha, uint32_t seed = 1);

// Runs cwebp on the picture with the given options (e.g. {"-q", "80"} or
// {"-lossless"}) and returns the file. Empty on failure.
std::string encodeWithCwebp(const SourcePicture& picture, const std::vector<std::string>& options);

// A lossy file of one flat colour, made by libwebp's encoder from the planes
// themselves (no RGB conversion) at quality 100, at which a flat picture
// decodes to exactly these samples. Empty on failure.
std::string encodeFlatLossy(uint32_t width, uint32_t height, uint8_t y, uint8_t cb, uint8_t cr);

// Runs img2webp over the frames (lossy) and returns the animated file.
std::string encodeAnimation(const std::vector<SourcePicture>& frames);

// One chunk with its header and, for an odd length, a zero pad byte.
std::string chunk(std::string_view id, std::string_view data);
// "RIFF", the length of what follows, "WEBP", then the chunks.
std::string riff(std::initializer_list<std::string> chunks);
// A "VP8X" chunk with the given flag byte and canvas size.
std::string extendedHeader(uint8_t flags, uint32_t canvasWidth, uint32_t canvasHeight);
// The payload of the first chunk with this id in a simple or extended file, or empty.
std::string findChunk(std::string_view webp, std::string_view id);

}  // namespace lumaro::testing

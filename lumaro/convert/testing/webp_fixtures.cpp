// Test-only fixture making: PAM files fed to Debian's cwebp and img2webp in a scratch directory,
// flat planes fed to libwebp's encoder.
#include "lumaro/convert/testing/webp_fixtures.h"

#include <unistd.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace lumaro::testing {
namespace {

// Each encoding helper holds one of these as a local. The file it returns is read into a string
// before the destructor removes the directory, so nothing outlives the call on disk.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array. If it fails, path_
    // stays empty and the destructor runs no command.
    char pattern[] = "/tmp/lumaro-webp-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~ScratchDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The header promises four one-byte samples per pixel, so Rgba must hold exactly Width * Height *
// 4 bytes.
void writePam(const std::string& path, const SourcePicture& p) {
  std::ofstream out(path, std::ios::binary);
  out << "P7\nWIDTH " << p.Width << "\nHEIGHT " << p.Height
      << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  out.write(reinterpret_cast<const char*>(p.Rgba.data()),
            static_cast<std::streamsize>(p.Rgba.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void appendLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

// Three noise values are drawn per pixel whatever withAlpha is, so one seed gives the same colours
// with and without alpha.
SourcePicture makePhotoLike(uint32_t width, uint32_t height, bool withAlpha, uint32_t seed) {
  SourcePicture p{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = p.Rgba.data() + (size_t{y} * width + x) * 4;
      auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      // The max keeps a picture one pixel wide from dividing by zero; its red is then 0 plus
      // noise.
      px[0] = clamp(static_cast<int>(x * 255 / std::max(1u, width - 1)) + noise(rng));
      px[1] = clamp(static_cast<int>(y * 255 / std::max(1u, height - 1)) + noise(rng));
      // The xor pattern spans 0 to 63, which puts blue at 96 to 159 before noise.
      px[2] = clamp(128 + static_cast<int>((x ^ y) % 64) - 32 + noise(rng));
      if (!withAlpha) {
        px[3] = 255;
      } else {
        // Left quarter fully transparent, right quarter opaque, a ramp between.
        const uint32_t q = width / 4;
        // At width 8, q is 2: columns 0 and 1 get 0, columns 2 to 5 get 0, 63, 127 and 191, and
        // columns 6 and 7 get 255. Below width 4, q is 0 and only the ramp remains, so no pixel is
        // fully opaque.
        px[3] = x < q ? 0
                : x >= width - q
                    ? 255
                    : clamp(static_cast<int>((x - q) * 255 / std::max(1u, width - 2 * q)));
      }
    }
  }
  return p;
}

SourcePicture makeNoise(uint32_t width, uint32_t height, bool withAlpha, uint32_t seed) {
  SourcePicture p{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  std::mt19937 rng(seed);
  for (size_t i = 0; i < p.Rgba.size(); ++i) {
    // A fixed alpha draws no random number, so the same seed gives different colours with and
    // without alpha.
    p.Rgba[i] = (i % 4 == 3 && !withAlpha) ? 255 : static_cast<uint8_t>(rng());
  }
  return p;
}

std::string encodeWithCwebp(const SourcePicture& picture, const std::vector<std::string>& options) {
  ScratchDir dir;
  const std::string in = dir.path() + "/in.pam", out = dir.path() + "/out.webp";
  writePam(in, picture);
  std::string command = "cwebp -quiet";
  // Options go to the shell unquoted, so each must be a plain word.
  for (const auto& o : options) command += " " + o;
  command += " '" + in + "' -o '" + out + "' >/dev/null 2>&1";
  // A missing cwebp also gives a non-zero status, so it looks the same as a failed encode.
  if (std::system(command.c_str()) != 0) return {};
  return readFile(out);
}

std::string encodeFlatLossy(uint32_t width, uint32_t height, uint8_t y, uint8_t cb, uint8_t cr) {
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) return {};
  config.quality = 100;
  // This makes the encoder take the Y, U and V planes as its input. It must be set, with the size,
  // before WebPPictureAlloc, which chooses the planes to allocate from it.
  picture.use_argb = 0;
  picture.colorspace = WEBP_YUV420;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  if (!WebPPictureAlloc(&picture)) return {};
  for (uint32_t row = 0; row < height; ++row) {
    // Rows are filled one at a time because the stride may exceed the width.
    std::memset(picture.y + row * picture.y_stride, y, width);
  }
  // Chroma sizes round up: a 5 x 3 picture has 3 x 2 samples in each chroma plane.
  for (uint32_t row = 0; row < (height + 1) / 2; ++row) {
    std::memset(picture.u + row * picture.uv_stride, cb, (width + 1) / 2);
    std::memset(picture.v + row * picture.uv_stride, cr, (width + 1) / 2);
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  std::string file;
  // The bytes belong to the writer, so they are copied out before it is cleared. A failed encode
  // leaves the string empty and still reaches the clean-up.
  if (WebPEncode(&config, &picture)) file.assign(reinterpret_cast<char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&picture);
  return file;
}

std::string encodeAnimation(const std::vector<SourcePicture>& frames) {
  ScratchDir dir;
  std::string command = "img2webp -lossy";
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string frame = dir.path() + "/f" + std::to_string(i) + ".pam";
    writePam(frame, frames[i]);
    // The duration of 100 ms precedes the frame it applies to, and frames play in vector order.
    command += " -d 100 '" + frame + "'";
  }
  const std::string out = dir.path() + "/anim.webp";
  command += " -o '" + out + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return readFile(out);
}

std::string chunk(std::string_view id, std::string_view data) {
  std::string out(id);
  // The length field leaves out the pad byte: three bytes of data store 3 but take 12 bytes in
  // all.
  appendLe32(out, static_cast<uint32_t>(data.size()));
  out.append(data);
  if (data.size() % 2 == 1) out.push_back('\0');
  return out;
}

std::string riff(std::initializer_list<std::string> chunks) {
  std::string body = "WEBP";
  for (const auto& c : chunks) body += c;
  std::string out = "RIFF";
  // The size counts "WEBP" and the chunks but not the eight bytes before them, so one 12-byte
  // chunk gives 16.
  appendLe32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

std::string extendedHeader(uint8_t flags, uint32_t canvasWidth, uint32_t canvasHeight) {
  std::string data(10, '\0');
  data[0] = static_cast<char>(flags);
  for (int i = 0; i < 3; ++i) {
    // Sizes are stored less one in 24 bits, low byte first: 300 becomes 2B 01 00. Both sides must
    // be at least 1.
    data[4 + i] = static_cast<char>((canvasWidth - 1) >> (8 * i));
    data[7 + i] = static_cast<char>((canvasHeight - 1) >> (8 * i));
  }
  return chunk("VP8X", data);
}

std::string findChunk(std::string_view webp, std::string_view id) {
  // The walk starts after the 12-byte RIFF header and stops when no full chunk header is left.
  for (size_t pos = 12; pos + 8 <= webp.size();) {
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(webp[pos + 4 + i]);
    // A payload cut short by the end of the input is returned as far as it goes.
    if (webp.substr(pos, 4) == id) return std::string(webp.substr(pos + 8, length));
    pos += 8 + length + (length & 1);
  }
  return {};
}

}  // namespace lumaro::testing

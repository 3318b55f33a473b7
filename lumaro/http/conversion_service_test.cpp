// WebP bodies served by a fake upstream and converted through the whole service, checked to the
// header and byte.
#include <gtest/gtest.h>

#include <map>

#include "lumaro/convert/convert.h"
#include "lumaro/convert/testing/png_inspect.h"
#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/http/server.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"
#include "lumaro/testing/loopback_fetching.h"

namespace lumaro {
namespace {

using testing::chunk;
using testing::encodeWithCwebp;
using testing::FakeUpstream;
using testing::makePhotoLike;
using testing::RawResponse;
using testing::riff;
using testing::SeenRequest;
using testing::UpstreamReply;

// Runs WebP and near-WebP bodies through a real server on loopback and checks status, headers and
// body of what comes back. Each test puts its bodies into a map by path; the fake upstream answers
// from that map, and the service is asked to fetch the matching URL. Good pictures must come back
// as PNG, bodies that carry the marker but fail to convert as a 500 with a fixed message, and a
// body whose marker comes too late unchanged.
struct Fixture {
  std::string path;
  std::string body;
};

class ConversionServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { warmUpWebpDecoder(); }

  // The upstream's handler looks bodies_ up at each request, so a test can add bodies after
  // construction; a path it has not added gets 404.
  ConversionServiceTest()
      : upstream_([this](const SeenRequest& request) {
          UpstreamReply reply;
          auto found = bodies_.find(request.Target);
          if (found == bodies_.end()) {
            reply.StatusCode = 404;
            return reply;
          }
          // A misleading type: the body alone decides.
          reply.Headers = {{"Content-Type", "application/octet-stream"}};
          reply.Body = found->second;
          return reply;
        }) {
    ServerOptions options;
    options.Fetching = testing::loopbackFetching();
    // Port 0 lets the system pick a free port, which convertThroughService reads back from the
    // server.
    auto server = startServer("127.0.0.1", 0, options);
    if (!server) {
      // gtest's ASSERT macros return from the function and cannot be used in a constructor, so the
      // failure is recorded this way.
      ADD_FAILURE() << server.error().message();
    } else {
      server_ = std::move(*server);
    }
  }

  // The URL goes into the JSON unescaped, so path must hold no quote or backslash.
  std::optional<RawResponse> convertThroughService(const std::string& path) {
    return testing::postOnce(server_->port(), "/process",
                             R"({"img":")" + upstream_.url(path) + R"("})");
  }

  // Declared before upstream_, whose handler reads it, so it is built first and destroyed last.
  std::map<std::string, std::string> bodies_;
  FakeUpstream upstream_;
  std::unique_ptr<RunningServer> server_;
};

// Checks both ways: each wanted header has its value, and no other header is present save
// Content-Length and Connection.
void expectHeadersExactly(const RawResponse& response,
                          const std::map<std::string, std::string>& want) {
  for (const auto& [name, value] : want) EXPECT_EQ(response.header(name), value) << name;
  for (const auto& [name, value] : response.Headers) {
    EXPECT_TRUE(want.count(name) || name == "Content-Length" || name == "Connection")
        << "unexpected header " << name << ": " << value;
  }
}

TEST_F(ConversionServiceTest, StillPicturesComeBackAsPng) {
  const struct {
    const char* path;
    std::string webp;
    // PNG colour type 2 is RGB and 6 is RGB with alpha; the lossy cases expect 16 bits a channel,
    // the lossless ones 8.
    uint8_t colourType, bitDepth;
  } cases[] = {
      {"/lossy.webp", encodeWithCwebp(makePhotoLike(64, 40, false, 21), {"-q", "80"}), 2, 16},
      {"/alpha.webp", encodeWithCwebp(makePhotoLike(64, 40, true, 22), {"-q", "80"}), 6, 16},
      {"/lossless.webp", encodeWithCwebp(makePhotoLike(64, 40, false, 23), {"-lossless"}), 2, 8},
      {"/lossless-alpha.webp",
       encodeWithCwebp(makePhotoLike(64, 40, true, 24), {"-lossless", "-exact"}), 6, 8},
  };
  for (const auto& c : cases) bodies_[c.path] = c.webp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_FALSE(c.webp.empty());
    const auto response = convertThroughService(c.path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->StatusCode, 200);
    expectHeadersExactly(*response, {{"Content-Type", "image/png"}});
    // The same bytes as the conversion gives on its own, and a sound PNG.
    EXPECT_EQ(response->Body, convertWebpToPng(c.webp).Png);
    const auto png = testing::inspectPng(response->Body);
    EXPECT_EQ(png.ReadError, "");
    EXPECT_EQ(png.Width, 64u);
    EXPECT_EQ(png.Height, 40u);
    EXPECT_EQ(png.ColourType, c.colourType);
    EXPECT_EQ(png.BitDepth, c.bitDepth);
  }
}

TEST_F(ConversionServiceTest, MarkedBodiesThatDoNotConvertAreErrors) {
  const std::string lossy = encodeWithCwebp(makePhotoLike(16, 16, false, 5), {"-q", "80"});
  // A first partition declared longer than the frame: the bitstream is
  // damaged, though every container rule holds.
  std::string damaged = lossy;
  // Skips the four-letter chunk name and the 32-bit chunk size to reach the frame's first byte.
  const size_t frameAt = lossy.find("VP8 ") + 8;
  // The partition length is 19 bits: the top three of this byte and all of the next two. Setting
  // them all declares 524287 bytes, while the low five bits keep the frame's other flags.
  damaged[frameAt] = static_cast<char>(static_cast<uint8_t>(damaged[frameAt]) | 0xe0);
  damaged[frameAt + 1] = damaged[frameAt + 2] = static_cast<char>(0xff);
  std::string zeroWidth = testing::findChunk(lossy, "VP8 ");
  // A key frame's width follows its 3-byte tag and 3-byte start code, so bytes 6 and 7 hold it.
  zeroWidth[6] = zeroWidth[7] = 0;
  const struct {
    const char* path;
    std::string body;
    const char* message;
  } cases[] = {
      {"/animated.webp",
       testing::encodeAnimation({makePhotoLike(16, 16, false, 1), makePhotoLike(16, 16, false, 2)}),
       "Failed to decode WebP\n"},
      {"/damaged.webp", damaged, "Failed to decode WebP\n"},
      {"/cut.webp", lossy.substr(0, lossy.size() / 2), "Failed to decode WebP\n"},
      {"/page.html", "<html><body>WEBP is a format</body></html>", "Failed to decode WebP\n"},
      {"/zero-width.webp", riff({chunk("VP8 ", zeroWidth)}), "Failed to encode PNG\n"},
  };
  // The HTML page has "WEBP" at offset 12, right after its two tags, so it is taken for a picture
  // and fails instead of being relayed.
  for (const auto& c : cases) bodies_[c.path] = c.body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = convertThroughService(c.path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->StatusCode, 500);
    EXPECT_EQ(response->Body, c.message);
    expectHeadersExactly(*response, {{"Content-Type", "text/plain; charset=utf-8"},
                                     {"X-Content-Type-Options", "nosniff"}});
  }
}

TEST_F(ConversionServiceTest, MarkerJustOutsideTheSniffSpanIsRelayed) {
  // The marker fills bytes 29 to 32 counting from 0, so the first 32 bytes hold only "WEB".
  const std::string body = std::string(29, 'x') + "WEBP";
  bodies_["/late-marker"] = body;
  const auto response = convertThroughService("/late-marker");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->StatusCode, 200);
  EXPECT_EQ(response->Body, body);
  // The upstream's own type comes through, where a converted body would say image/png.
  EXPECT_EQ(response->header("Content-Type"), "application/octet-stream");
}

}  // namespace
}  // namespace lumaro

// Tests of the request body decoder.
#include "request_decoder.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

struct DecodeCase {
  std::string body;
  bool ok;
  std::string img;  // expected when ok
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.body; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, WholeBody) {
  const DecodeCase& c = GetParam();
  Result<Request> result = decodeRequest(c.body);
  ASSERT_EQ(result.ok(), c.ok) << "body: " << c.body
                               << (result.ok() ? "" : " error: " + result.error().message());
  if (c.ok) {
    EXPECT_EQ(result->Img, c.img) << "body: " << c.body;
  }
}

// Feeding one byte at a time must give the same outcome as the whole body.
TEST_P(DecodeTest, ByteByByte) {
  const DecodeCase& c = GetParam();
  RequestDecoder decoder;
  for (char byte : c.body) {
    if (decoder.done()) break;
    decoder.write(std::string_view(&byte, 1));
  }
  decoder.finish();
  Result<Request> result = decoder.result();
  ASSERT_EQ(result.ok(), c.ok) << "body: " << c.body;
  if (c.ok) {
    EXPECT_EQ(result->Img, c.img) << "body: " << c.body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeTest,
    ::testing::Values(
        // accepted shapes
        DecodeCase{R"({"img":"http://a/b.png"})", true, "http://a/b.png"},
        DecodeCase{R"(  {"img" : "x"}  )", true, "x"}, DecodeCase{"null", true, ""},
        DecodeCase{" \n null", true, ""}, DecodeCase{"{}", true, ""},
        DecodeCase{R"({"img":null})", true, ""}, DecodeCase{R"({"IMG":"upper"})", true, "upper"},
        DecodeCase{R"({"iMg":"mixed"})", true, "mixed"},
        DecodeCase{R"({"img":"first","img":"second"})", true, "second"},
        DecodeCase{R"({"img":"kept","img":null})", true, "kept"},
        DecodeCase{R"({"Img":"a","IMG":"b","img":"c"})", true, "c"},
        DecodeCase{R"({"img":"a\u00e9\n\"\/b"})", true, "a\xc3\xa9\n\"/b"},
        DecodeCase{R"({"other":[1,{"img":5}],"img":"x","more":{"img":true}})", true, "x"},
        DecodeCase{R"({"url":"x","images":"y","im":"z","img ":"w"})", true, ""},
        DecodeCase{R"({"n":1e400,"m":-0.5e-400,"b":false,"i":123456789012345678901234567890})",
                   true, ""},
        // only the first value is read
        DecodeCase{R"({"img":"x"}garbage{)", true, "x"},
        DecodeCase{R"({"img":"x"} {"img":"y"})", true, "x"}, DecodeCase{"null}", true, ""},
        DecodeCase{"nullnull", true, ""},
        // refused
        DecodeCase{"", false, ""}, DecodeCase{"   \n\t", false, ""}, DecodeCase{"[]", false, ""},
        DecodeCase{R"("http://a/b")", false, ""}, DecodeCase{"42", false, ""},
        DecodeCase{"true", false, ""}, DecodeCase{R"({"img":5})", false, ""},
        DecodeCase{R"({"img":["x"]})", false, ""}, DecodeCase{R"({"img":{"u":"x"}})", false, ""},
        DecodeCase{R"({"img":true})", false, ""}, DecodeCase{R"({"img":"x")", false, ""},
        DecodeCase{R"({"img":"x",)", false, ""}, DecodeCase{R"({"img":"x",})", false, ""},
        DecodeCase{R"({'img':'x'})", false, ""}, DecodeCase{R"({"img":"x" /* c */})", false, ""},
        DecodeCase{"nul", false, ""}, DecodeCase{R"({"a":[1,2,}, "img":"x"})", false, ""}));

TEST(RequestDecoderTest, DeepNestingInSkippedMemberIsAccepted) {
  std::string body =
      R"({"deep":)" + std::string(500, '[') + std::string(500, ']') + R"(,"img":"x"})";
  Result<Request> result = decodeRequest(body);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->Img, "x");
}

TEST(RequestDecoderTest, StopsConsumingAtTheEndOfTheFirstValue) {
  RequestDecoder decoder;
  std::string body = R"({"img":"x"})" + std::string(1000, 'z');
  std::size_t used = decoder.write(body);
  EXPECT_TRUE(decoder.done());
  EXPECT_LT(used, body.size());
  EXPECT_EQ(decoder.write("more"), 0u);
  ASSERT_TRUE(decoder.result().ok());
  EXPECT_EQ(decoder.result()->Img, "x");
}

TEST(RequestDecoderTest, UnfinishedValueIsNotDoneUntilTheBodyEnds) {
  RequestDecoder decoder;
  decoder.write(R"({"img":"x")");
  EXPECT_FALSE(decoder.done());
  decoder.finish();
  EXPECT_TRUE(decoder.done());
  EXPECT_FALSE(decoder.result().ok());
}

}  // namespace
}  // namespace lumaro

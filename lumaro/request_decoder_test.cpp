// Tests of the request body decoder.
#include "lumaro/request_decoder.h"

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

// An unpaired surrogate escape is valid JSON and stands for U+FFFD.
#define FFFD "\xef\xbf\xbd"
INSTANTIATE_TEST_SUITE_P(
    Surrogates, DecodeTest,
    ::testing::Values(
        DecodeCase{R"({"img":"\ud83d\ude00"})", true, "\xf0\x9f\x98\x80"},  // a pair is kept
        DecodeCase{R"({"img":"a\ud800b"})", true, "a" FFFD "b"},
        DecodeCase{R"({"img":"\uDBFF"})", true, FFFD},
        DecodeCase{R"({"img":"a\udc00b"})", true, "a" FFFD "b"},
        DecodeCase{R"({"img":"\uDFFF\ud83d\ude00"})", true, FFFD "\xf0\x9f\x98\x80"},
        // a high surrogate followed by anything but a low one
        DecodeCase{R"({"img":"\ud800\u0041"})", true, FFFD "A"},
        DecodeCase{R"({"img":"\ud800\ud83d\ude00"})", true, FFFD "\xf0\x9f\x98\x80"},
        DecodeCase{R"({"img":"\ud800\ud800"})", true, FFFD FFFD},
        DecodeCase{R"({"img":"\ud800\n"})", true, FFFD "\n"},
        DecodeCase{R"({"img":"\ud800\\udc00"})", true, FFFD "\\udc00"},
        DecodeCase{R"({"img":"\ud800udc00"})", true, FFFD "udc00"},
        // the rule holds in keys and skipped members too
        DecodeCase{R"({"im\ud800":"x","img":"y"})", true, "y"},
        DecodeCase{R"({"other":["\udfff"],"img":"z"})", true, "z"},
        // an escaped backslash is not the start of an escape
        DecodeCase{R"({"img":"\\ud800"})", true, "\\ud800"},
        // still refused: a broken escape, a body cut inside the string
        DecodeCase{R"({"img":"\ud80"})", false, ""}, DecodeCase{R"({"img":"\ud80x"})", false, ""},
        DecodeCase{R"({"img":"\ud800)", false, ""}, DecodeCase{R"({"img":"\ud800\u)", false, ""}));

// Raw bytes in the img string that are not UTF-8 decode to U+FFFD, one for
// each byte, as Go's encoding/json gives them (a sequence cut short was once
// one U+FFFD in all, as WHATWG decoders give it; the service follows Go's
// request rules, so E2 82 is now two); the byte-by-byte run of each
// row cuts every sequence across pieces.
INSTANTIATE_TEST_SUITE_P(
    RawBytes, DecodeTest,
    ::testing::Values(
        // well-formed sequences at the edges of each length are kept
        DecodeCase{"{\"img\":\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\"}",
                   true, "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
        DecodeCase{"{\"img\":\"\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"}", true,
                   "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        DecodeCase{"{\"img\":\"http://h/\xff\xfe\"}", true, "http://h/" FFFD FFFD},
        // lone continuation bytes
        DecodeCase{"{\"img\":\"a\x80"
                   "b\xbf\x80\"}",
                   true, "a" FFFD "b" FFFD FFFD},
        // overlong forms: the start byte, then each continuation alone
        DecodeCase{"{\"img\":\"\xc0\xaf\xc1\xbf\"}", true, FFFD FFFD FFFD FFFD},
        DecodeCase{"{\"img\":\"\xe0\x80\xaf\"}", true, FFFD FFFD FFFD},
        DecodeCase{"{\"img\":\"\xe0\x9f\xbf\"}", true, FFFD FFFD FFFD},
        DecodeCase{"{\"img\":\"\xf0\x8f\xbf\xbf\"}", true, FFFD FFFD FFFD FFFD},
        // surrogates encoded in UTF-8, alone and as a pair
        DecodeCase{"{\"img\":\"\xed\xa0\x80\"}", true, FFFD FFFD FFFD},
        DecodeCase{"{\"img\":\"\xed\xa0\xbd\xed\xb8\x80\"}", true, FFFD FFFD FFFD FFFD FFFD FFFD},
        // above U+10FFFF, and bytes that never start a sequence
        DecodeCase{"{\"img\":\"\xf4\x90\x80\x80\"}", true, FFFD FFFD FFFD FFFD},
        DecodeCase{"{\"img\":\"\xf5\x80\xf8\xfe\xff\"}", true, FFFD FFFD FFFD FFFD FFFD},
        // a sequence cut short is one U+FFFD per byte, and the byte that cut
        // it counts anew
        DecodeCase{"{\"img\":\"a\xc3\"}", true, "a" FFFD},
        DecodeCase{"{\"img\":\"\xe2\x82\"}", true, FFFD FFFD},
        DecodeCase{"{\"img\":\"\xf0\x9f\x98\"}", true, FFFD FFFD FFFD},
        DecodeCase{"{\"img\":\"\xc3(\xe2\x82(\"}", true, FFFD "(" FFFD FFFD "("},
        DecodeCase{"{\"img\":\"\xf0\x9f\x98\xe2\x82\xac\"}", true, FFFD FFFD FFFD "\xe2\x82\xac"},
        DecodeCase{"{\"img\":\"\xe2\x82\xe2\x82\"}", true, FFFD FFFD FFFD FFFD},
        DecodeCase{"{\"img\":\"\xf0\x9f\x98x\xf0\x9f\"}", true, FFFD FFFD FFFD "x" FFFD FFFD},
        // an escape's own bytes are whole: they end an open sequence, and a
        // continuation byte after them stands alone
        DecodeCase{"{\"img\":\"\xc3\\u00e9\"}", true, FFFD "\xc3\xa9"},
        DecodeCase{"{\"img\":\"\\u00e9\xa9\"}", true, "\xc3\xa9" FFFD},
        DecodeCase{"{\"img\":\"\\ud800\xff\"}", true, FFFD FFFD},
        // an open sequence does not reach into the next string
        DecodeCase{"{\"img\":\"\xe2\",\"img\":\"\x82\xac\"}", true, FFFD FFFD},
        // other members keep their bytes, and never fail the body
        DecodeCase{"{\"a\":\"\xff\",\"im\xff\":\"x\",\"img\":\"y\"}", true, "y"}));
#undef FFFD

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

// The mended text keeps the body's byte positions, so the count of bytes
// taken is the same as for a body of the same shape without surrogates, also
// when the escape is held back across pieces.
TEST(RequestDecoderTest, MendedEscapesKeepTheCountOfBytesTaken) {
  auto taken = [](std::string_view body, std::size_t piece) {
    RequestDecoder decoder;
    std::size_t total = 0;
    for (std::size_t at = 0; at < body.size() && !decoder.done(); at += piece) {
      total += decoder.write(body.substr(at, piece));
    }
    EXPECT_TRUE(decoder.done());
    return total;
  };
  const std::string plain = R"({"img":"\u0041\u0042"}tail after the value)";
  const std::string lone = R"({"img":"\udc00\ud800"}tail after the value)";
  ASSERT_EQ(plain.size(), lone.size());
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, plain.size()}) {
    EXPECT_EQ(taken(lone, piece), taken(plain, piece)) << "pieces of " << piece;
    EXPECT_LT(taken(lone, piece), lone.size()) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace lumaro

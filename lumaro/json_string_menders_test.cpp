// Tests of the menders of JSON string text: each table row is fed whole, cut
// in two at every byte, and one byte at a time, and must come out the same.
#include "lumaro/json_string_menders.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumaro {
namespace {

struct MendCase {
  std::string input;
  std::string mended;
};

void PrintTo(const MendCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }

// The ways one text can arrive: whole, in two pieces cut at each byte, and
// byte by byte.
std::vector<std::vector<std::string>> arrivals(const std::string& text) {
  std::vector<std::vector<std::string>> ways;
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    ways.push_back({text.substr(0, cut), text.substr(cut)});
  }
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  ways.push_back(std::move(bytes));
  return ways;
}

std::string describe(const std::vector<std::string>& pieces) {
  std::string text;
  for (const std::string& piece : pieces) text += ::testing::PrintToString(piece) + " ";
  return text;
}

class SurrogateMenderTable : public ::testing::TestWithParam<MendCase> {};

// The decoder counts the bytes it has taken in the mended text, so the
// mender may hold back only the escape it is judging and a high one before
// it: at most 11 bytes, whatever the cut.
constexpr std::size_t mostHeldBack = 11;

TEST_P(SurrogateMenderTable, MendsTheSameHoweverTheTextArrives) {
  const MendCase& c = GetParam();
  for (const std::vector<std::string>& pieces : arrivals(c.input)) {
    SurrogateMender mender;
    std::string out;
    std::size_t given = 0;
    for (const std::string& piece : pieces) {
      mender.write(piece, out);
      given += piece.size();
      EXPECT_LE(out.size(), given) << describe(pieces);
      EXPECT_LE(given - out.size(), mostHeldBack) << describe(pieces);
    }
    mender.finish(out);
    EXPECT_EQ(out, c.mended) << describe(pieces);
    EXPECT_EQ(out.size(), c.input.size()) << describe(pieces);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, SurrogateMenderTable,
    ::testing::Values(
        // pairs, and code units beside the surrogate ranges, pass unchanged
        MendCase{R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
        MendCase{R"("\uD800\uDC00\uDBFF\uDFFF")", R"("\uD800\uDC00\uDBFF\uDFFF")"},
        MendCase{R"("\ud7ff\ue000\u0041")", R"("\ud7ff\ue000\u0041")"},
        // a lone high one, at the end of a string or before anything but a
        // low escape
        MendCase{R"("\ud800")", R"("\ufffd")"}, MendCase{R"("a\uDBFFb")", R"("a\ufffdb")"},
        MendCase{R"("\ud800\u0041")", R"("\ufffd\u0041")"},
        MendCase{R"("\ud800\n")", R"("\ufffd\n")"},
        MendCase{R"("\ud800\\udc00")", R"("\ufffd\\udc00")"},
        MendCase{R"("\ud800udc00")", R"("\ufffdudc00")"},
        MendCase{R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},
        MendCase{R"("\ud800\ud800")", R"("\ufffd\ufffd")"},
        // a lone low one, also right after a pair
        MendCase{R"("\udc00")", R"("\ufffd")"},
        MendCase{R"("\ud83d\ude00\ude00")", R"("\ud83d\ude00\ufffd")"},
        // each string is judged alone
        MendCase{R"(["\ud800","\udc00"])", R"(["\ufffd","\ufffd"])"},
        // no escape outside strings, nor after an escaped backslash
        MendCase{R"(\ud800 "x" \udc00)", R"(\ud800 "x" \udc00)"},
        MendCase{R"("\\ud800")", R"("\\ud800")"},
        // a broken escape is left for the parser to refuse
        MendCase{R"("\ud80x")", R"("\ud80x")"}, MendCase{R"("\ud800\ud8x")", R"("\ufffd\ud8x")"},
        // held back when the text ends: given back as it came
        MendCase{R"("\ud800)", R"("\ud800)"}, MendCase{R"("\ud8)", R"("\ud8)"},
        MendCase{R"("\ud800\u)", R"("\ud800\u)"}));

#define FFFD "\xef\xbf\xbd"

class Utf8MenderTable : public ::testing::TestWithParam<MendCase> {};

TEST_P(Utf8MenderTable, MendsTheSameHoweverTheTextArrives) {
  const MendCase& c = GetParam();
  for (const std::vector<std::string>& pieces : arrivals(c.input)) {
    Utf8Mender mender;
    std::string out;
    for (const std::string& piece : pieces) mender.write(piece, out);
    mender.finish(out);
    EXPECT_EQ(out, c.mended) << describe(pieces);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Utf8MenderTable,
    ::testing::Values(
        MendCase{"", ""}, MendCase{"plain ascii", "plain ascii"},
        // the first and last of each length, and the narrowed second bytes
        MendCase{"\xc2\x80\xdf\xbf", "\xc2\x80\xdf\xbf"},
        MendCase{"\xe0\xa0\x80\xed\x9f\xbf\xef\xbf\xbf", "\xe0\xa0\x80\xed\x9f\xbf\xef\xbf\xbf"},
        MendCase{"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        // one U+FFFD for every byte that is not UTF-8
        MendCase{"\x80\xbf", FFFD FFFD}, MendCase{"\xc0\xaf", FFFD FFFD},
        MendCase{"\xc1\xbf", FFFD FFFD}, MendCase{"\xe0\x9f\xbf", FFFD FFFD FFFD},
        MendCase{"\xed\xa0\x80", FFFD FFFD FFFD}, MendCase{"\xf0\x8f\xbf\xbf", FFFD FFFD FFFD FFFD},
        MendCase{"\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        MendCase{"\xf5\xf8\xfe\xff", FFFD FFFD FFFD FFFD},
        // a sequence cut short: each byte it had, then the byte that cut it
        // judged afresh
        MendCase{"\xc3(", FFFD "("}, MendCase{"\xe2\x82(", FFFD FFFD "("},
        MendCase{"\xf0\x9f\x98\xe2\x82\xac", FFFD FFFD FFFD "\xe2\x82\xac"},
        MendCase{"\xe2\x82\xe2\x82\xac", FFFD FFFD "\xe2\x82\xac"},
        // cut short by the end of the text
        MendCase{"a\xc3", "a" FFFD}, MendCase{"\xf0\x9f\x98", FFFD FFFD FFFD}));

#undef FFFD

TEST(SurrogateMender, RewritesOnlyUnpairedEscapesInStrings) {
  SurrogateMender mender;
  std::string out;
  // Outside strings there are no escapes to mend; the parser refuses these.
  const std::string input = R"(\ud800 "\ud800\ud83d\ude00\udc00" \udc00 "\ud800)";
  mender.write(input, out);
  EXPECT_EQ(out, R"(\ud800 "\ufffd\ud83d\ude00\ufffd" \udc00 ")");
  mender.finish(out);
  EXPECT_EQ(out, R"(\ud800 "\ufffd\ud83d\ude00\ufffd" \udc00 "\ud800)");
  EXPECT_EQ(out.size(), input.size());
}

TEST(Utf8Mender, HoldsAnOpenSequenceUntilItEnds) {
  Utf8Mender mender;
  std::string out;
  mender.write("a\xf0\x9f", out);
  EXPECT_EQ(out, "a");
  mender.write("\x98\x80\xe2", out);
  EXPECT_EQ(out, "a\xf0\x9f\x98\x80");
  mender.finish(out);
  EXPECT_EQ(out, "a\xf0\x9f\x98\x80\xef\xbf\xbd");
  // finish starts afresh: a continuation byte now stands alone
  mender.write("\x82", out);
  mender.finish(out);
  EXPECT_EQ(out, "a\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace lumaro

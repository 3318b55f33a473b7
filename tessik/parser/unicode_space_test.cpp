// Tests of Unicode white-space trimming.
#include "tessik/parser/unicode_space.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessik {
namespace {

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  const TrimCase cases[] = {
      {"", ""},
      {"17", "17"},
      {"  17  ", "17"},
      {"\t\n\v\f\r 17 \r\f\v\n\t", "17"},
      {"1 7", "1 7"},
      {"\xC2\xA0"
       "17\xC2\xA0",
       "17"},  // no-break space
      {"\xC2\x85"
       "17",
       "17"},  // next line
      {"\xE1\x9A\x80"
       "17",
       "17"},  // ogham space mark
      {"\xE2\x80\x80"
       "17\xE2\x80\x8A",
       "17"},  // both ends of U+2000..U+200A
      {"\xE2\x80\x85"
       "17\xE2\x80\x89",
       "17"},
      {"\xE2\x80\xA8\xE2\x80\xA9"
       "17",
       "17"},  // line and paragraph separators
      {"17\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "17"},
      {"\xC2\xA0 \xE3\x80\x80\t", ""},  // white space only
      {"1\xC2\xA0"
       "7",
       "1\xC2\xA0"
       "7"},  // inner space stays
      // Characters outside the White_Space property stay.
      {"\xE2\x80\x8B"
       "17",
       "\xE2\x80\x8B"
       "17"},  // zero width space
      {"\xEF\xBB\xBF"
       "17",
       "\xEF\xBB\xBF"
       "17"},  // byte order mark
      {"\xE1\xA0\x8E"
       "17",
       "\xE1\xA0\x8E"
       "17"},  // Mongolian vowel separator
      {std::string("\0 17", 4), std::string("\0 17", 4)},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(trimWhiteSpace(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

// Each input sits in a buffer of exactly its size, so the sanitizer build
// catches any read past either end.
TEST(TrimWhiteSpace, LeavesInvalidAndTruncatedSequencesInPlace) {
  const TrimCase cases[] = {
      {"\xC2", "\xC2"},
      {"\xA0", "\xA0"},
      {"\xE2\x80", "\xE2\x80"},
      {"\x80\x80", "\x80\x80"},
      {"17\xC2", "17\xC2"},
      {"\xA0"
       "17",
       "\xA0"
       "17"},
      {"17\xE2\x80", "17\xE2\x80"},
      {"\xE3\x80"
       "17",
       "\xE3\x80"
       "17"},
      {"\xFF 17 \xFF", "\xFF 17 \xFF"},
      {"\xC0\xA0"
       "17",
       "\xC0\xA0"
       "17"},  // overlong space
      {"\xE0\x80\xA0"
       "17",
       "\xE0\x80\xA0"
       "17"},  // overlong space
      {" \xFF ", "\xFF"},
      // A stray byte before a complete space does not hide the space.
      {"17\x80\xC2\xA0", "17\x80"},
      {"\xC2\xA0\xC2", "\xC2"},
  };
  for (const TrimCase& c : cases) {
    auto buffer = std::make_unique<char[]>(c.input.size());
    std::copy(c.input.begin(), c.input.end(), buffer.get());
    EXPECT_EQ(trimWhiteSpace(std::string_view(buffer.get(), c.input.size())), c.expected)
        << "input: \"" << c.input << "\"";
  }
}

}  // namespace
}  // namespace tessik

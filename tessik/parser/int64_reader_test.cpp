// Tests of strict int64 reading and the wrapping increment.
#include "tessik/parser/int64_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tessik {
namespace {

// Runs readInt64 and incrementWrapping over tables of inputs and expected results. The accepting
// and the rejecting table meet at the ends of the int64 range: each end is read, and the number
// one past it is refused. The tests share nothing but the two limit constants, so they can run in
// any order.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

TEST(ReadInt64, ReadsSignedDecimalIntegers) {
  const struct {
    std::string text;
    std::int64_t expected;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"997", 997},
      {"+17", 17},
      {"-17", -17},
      {"0017", 17},
      {"-0", 0},
      {"+0", 0},
      {"9223372036854775807", int64Max},
      {"-9223372036854775808", int64Min},
      {"+0009223372036854775807", int64Max},
      {"-0000000000000000000009223372036854775808", int64Min},
      {"9223372036854775806", int64Max - 1},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> value = readInt64(c.text);
    // The streamed operands are evaluated only when the check fails, so error() is asked of a
    // failed result alone. ASSERT_TRUE then leaves the test, which keeps the next line from
    // dereferencing a result without a value.
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error().message();
    EXPECT_EQ(*value, c.expected) << c.text;
  }
}

// The bound is checked before each digit is added. For 9223372036854775808 the first 18 digits
// give 922337203685477580, more than (9223372036854775807 - 8) / 10 = 922337203685477579, so the 8
// is refused; after a minus the limit is one higher and the same 8 fits. 18446744073709551616 is 2
// to the 64th, which would wrap to 0 if only the final magnitude were compared.
TEST(ReadInt64, RejectsWithTheTextQuotedAndTheReason) {
  const struct {
    // A std::string built with an explicit length can carry the NUL byte of the last row, where a
    // C string would end.
    std::string text;
    std::string message;
  } cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"abc", R"(parsing "abc": invalid syntax)"},
      {"12a", R"(parsing "12a": invalid syntax)"},
      {" 12", R"(parsing " 12": invalid syntax)"},
      {"12 ", R"(parsing "12 ": invalid syntax)"},
      {"+-1", R"(parsing "+-1": invalid syntax)"},
      {"--1", R"(parsing "--1": invalid syntax)"},
      {"1.0", R"(parsing "1.0": invalid syntax)"},
      {"1e3", R"(parsing "1e3": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"1_000", R"(parsing "1_000": invalid syntax)"},
      {"\xD9\xA1", "parsing \"\xD9\xA1\": invalid syntax"},          // Arabic-Indic digit one
      {"\xEF\xBC\x91", "parsing \"\xEF\xBC\x91\": invalid syntax"},  // fullwidth digit one
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"+9223372036854775808", R"(parsing "+9223372036854775808": value out of range)"},
      {"99999999999999999999", R"(parsing "99999999999999999999": value out of range)"},
      {"18446744073709551616", R"(parsing "18446744073709551616": value out of range)"},
      // Syntax is judged on the whole text before the range.
      {"99999999999999999999x", R"(parsing "99999999999999999999x": invalid syntax)"},
      // Quoting keeps the text on one line and shows what it held.
      {"a\"b\\c", R"(parsing "a\"b\\c": invalid syntax)"},
      {"1\n2\t3\r", R"(parsing "1\n2\t3\r": invalid syntax)"},
      {std::string("1\0\x7f", 3), R"(parsing "1\x00\x7f": invalid syntax)"},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> value = readInt64(c.text);
    ASSERT_FALSE(value.ok()) << c.text << " read as " << *value;
    EXPECT_EQ(value.error().message(), c.message);
  }
}

// Adding 1 to int64Max in signed arithmetic is undefined, so incrementWrapping has to test for
// that value before it adds.
TEST(IncrementWrapping, AddsOneAndWrapsAtTheTop) {
  const struct {
    std::int64_t value;
    std::int64_t expected;
  } cases[] = {
      {0, 1},
      {-1, 0},
      {996, 997},
      {int64Max - 1, int64Max},
      {int64Max, int64Min},
      {int64Min, int64Min + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(incrementWrapping(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace tessik

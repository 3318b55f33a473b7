/*
 * Checks the stamp's zero padding and the line feed rule of formatLogLine by comparing whole lines
 * from a table of fixed times and messages, so no clock or sink is needed.
 */
#include "tessik/log_line.h"

#include <gtest/gtest.h>

namespace tessik {
namespace {

// std::tm counts years from 1900 and months from 0: 2026 and 1 are stored as 126 and 0.
std::tm makeTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatLogLine, StampsAndEndsEachLineOnce) {
  struct Case {
    std::tm time;
    std::string_view message;
    std::string_view expected;
  };
  const Case cases[] = {
      {makeTime(2026, 1, 2, 3, 4, 5), "hello", "2026/01/02 03:04:05 hello\n"},
      {makeTime(1999, 12, 31, 23, 59, 59), "already ended\n",
       "1999/12/31 23:59:59 already ended\n"},
      {makeTime(2026, 7, 9, 0, 0, 0), "", "2026/07/09 00:00:00 \n"},
      {makeTime(2026, 7, 9, 0, 0, 0), "two\n\n", "2026/07/09 00:00:00 two\n\n"},
      {makeTime(2026, 7, 9, 12, 30, 60), "leap second", "2026/07/09 12:30:60 leap second\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogLine(c.time, c.message), c.expected) << c.message;
  }
}

}  // namespace
}  // namespace tessik

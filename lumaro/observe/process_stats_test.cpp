#include "lumaro/observe/process_stats.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

TEST(ProcessStats, ParsesStatWhoseNameHoldsSpacesAndParentheses) {
  // Fields 14, 15 (utime, stime), 22 (starttime) and 24 (rss).
  const std::string stat =
      "4242 (lu maro) (x)) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 125 0 0 20 0 9 0 "
      "778899 123456789 3072 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  std::optional<ProcStat> parsed = parseProcStat(stat);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->UserTicks, 250u);
  EXPECT_EQ(parsed->SystemTicks, 125u);
  EXPECT_EQ(parsed->StartTicks, 778899u);
  EXPECT_EQ(parsed->ResidentPages, 3072u);
  EXPECT_FALSE(parseProcStat("4242 (cut) S 1 2 3"));
  EXPECT_FALSE(parseProcStat("no parenthesis"));
}

TEST(ProcessStats, ReadsBootTime) {
  EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1798700000\nprocesses 9\n"), 1798700000u);
  EXPECT_FALSE(parseBootTime("cpu 1 2 3\n"));
}

TEST(ProcessStats, ThisProcessHasDescriptorsMemoryAndAStartInThePast) {
  const ProcessStats stats = readProcessStats();
  EXPECT_GE(stats.OpenFds, 3u);  // standard input, output and error at least
  EXPECT_GT(stats.ResidentBytes, 0u);
  EXPECT_GT(stats.MaxFds, 0u);
  EXPECT_GT(stats.StartTimeSeconds, 1.6e9);
  EXPECT_LE(stats.StartTimeSeconds,
            static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()) +
                1);
}

}  // namespace
}  // namespace lumaro

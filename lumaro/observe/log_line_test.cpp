/*
 * Checks the log line formatters in two ways: exact text for escaping and timestamps, and a parse
 * with Boost.JSON for whole lines. Parsing shows that a line is valid JSON and that values survive
 * the round trip, without fixing the order of the fields. The searches for a line feed guard the
 * rule of one line per record.
 */
#include "lumaro/observe/log_line.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace lumaro {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(LogLine, StringsAreEscapedSoTheLineStaysOneValidJsonLine) {
  struct Case {
    std::string In;
    std::string Out;
  };
  // The length 8 in the "nul" case keeps the embedded zero byte, at which a plain literal would
  // end. The raw strings hold the backslashes exactly as they should appear in the output.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\r\ttab", R"("line\u000afeed\u000d\u0009tab")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"del\x7f", R"("del\u007f")"},
      {"h\xc3\xa9llo", R"("h\u00c3\u00a9llo")"},  // bytes beyond ASCII, one by one
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.In);
    EXPECT_EQ(out, c.Out);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_TRUE(json::parse(out).is_string()) << out;
  }
}

TEST(LogLine, TimeIsRfc3339InUtcWithMilliseconds) {
  // 2027-01-01T02:03:04.005Z
  const std::chrono::system_clock::time_point time{std::chrono::seconds(1798768984) + 5ms};
  // The 5 ms must come out as 005, which catches missing zero padding. The epoch on the next line
  // then forces the cached second to be replaced.
  EXPECT_EQ(rfc3339(time), "2027-01-01T02:03:04.005Z");
  EXPECT_EQ(rfc3339(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(LogLine, RequestLineCarriesEveryFieldAndNullForStagesThatDidNotRun) {
  RequestTrace trace;
  trace.Cause = Cause::resolve;
  trace.Detail = "Could not resolve host: \"x.invalid\"";
  trace.Host = "x.invalid:8443";
  // 1234567 ns is 1.234567 ms, which rounds to the 1.235 expected below. ConvertTime is left at
  // its default, which must be negative for convert_ms to be null.
  trace.FetchTime = 1234567ns;
  RequestLine line;
  line.Time = std::chrono::system_clock::time_point{std::chrono::seconds(1798768984)};
  line.Status = 400;
  line.Answer = "Failed to fetch image";
  line.Trace = &trace;
  line.Client = "::1";
  line.Bytes = 140;
  line.RequestTime = 2500us;
  const std::string text = formatRequestLine(line);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const json::object parsed = json::parse(text).as_object();
  EXPECT_EQ(parsed.at("time").as_string(), "2027-01-01T02:03:04.000Z");
  EXPECT_EQ(parsed.at("event").as_string(), "request");
  // Boost.JSON parses whole numbers that fit as int64, so as_int64 works although the fields are
  // unsigned.
  EXPECT_EQ(parsed.at("status").as_int64(), 400);
  EXPECT_EQ(parsed.at("answer").as_string(), "Failed to fetch image");
  EXPECT_EQ(parsed.at("cause").as_string(), "resolve");
  EXPECT_EQ(parsed.at("detail").as_string(), trace.Detail);
  EXPECT_EQ(parsed.at("host").as_string(), "x.invalid:8443");
  EXPECT_EQ(parsed.at("client").as_string(), "::1");
  // Kind is not set above, so this pins the name of its default.
  EXPECT_EQ(parsed.at("kind").as_string(), "none");
  EXPECT_EQ(parsed.at("bytes").as_int64(), 140);
  EXPECT_DOUBLE_EQ(parsed.at("fetch_ms").as_double(), 1.235);
  EXPECT_TRUE(parsed.at("convert_ms").is_null());
  EXPECT_DOUBLE_EQ(parsed.at("request_ms").as_double(), 2.5);
}

TEST(LogLine, EventLineQuotesOnlyWhatItIsTold) {
  const std::string text =
      formatEventLine(std::chrono::system_clock::time_point{}, "stop",
                      {{"outcome", "cut \"short\"", true}, {"requests_cut_off", "3"}});
  // The second field leaves Quoted false, so its "3" must arrive as a number, while the quotes
  // inside the outcome must be escaped to parse at all.
  const json::object parsed = json::parse(text).as_object();
  EXPECT_EQ(parsed.at("event").as_string(), "stop");
  EXPECT_EQ(parsed.at("outcome").as_string(), "cut \"short\"");
  EXPECT_EQ(parsed.at("requests_cut_off").as_int64(), 3);
}

}  // namespace
}  // namespace lumaro

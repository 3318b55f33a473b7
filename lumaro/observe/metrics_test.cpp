#include "lumaro/observe/metrics.h"

#include <gtest/gtest.h>

#include "lumaro/answer.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;

std::string valueOf(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "absent";
  const std::size_t begin = at + series.size() + 2;
  return text.substr(begin, text.find('\n', begin) - begin);
}

TEST(Metrics, OutcomeFollowsStatusKindAndTheErrorText) {
  struct Case {
    unsigned Status;
    std::string Body;
    AnswerKind Kind;
    std::string Name;
  };
  const std::vector<Case> cases = {
      {200, "GIF89a", AnswerKind::relay, "relay"},
      {200, "\x89PNG", AnswerKind::lossy, "png"},
      {200, "\x89PNG", AnswerKind::lossless, "png"},
      {307, "", AnswerKind::none, "redirect"},
      {400, "Failed to fetch image\n", AnswerKind::none, "Failed to fetch image"},
      {400, "Image URL returned non-200\n", AnswerKind::none, "Image URL returned non-200"},
      {500, "Failed to read image\n", AnswerKind::none, "Failed to read image"},
      {500, "Failed to decode WebP\n", AnswerKind::none, "Failed to decode WebP"},
      {500, "Failed to encode PNG\n", AnswerKind::none, "Failed to encode PNG"},
      {400, "Invalid request\n", AnswerKind::none, "Invalid request"},
      {400, "400 Bad Request", AnswerKind::none, "400 Bad Request"},
      {404, "404 page not found\n", AnswerKind::none, "404 page not found"},
      {503, "Service Unavailable\n", AnswerKind::none, "Service Unavailable"},
      {418, "something new\n", AnswerKind::none, "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeName(outcomeOf(c.Status, c.Body, c.Kind)), c.Name) << c.Body;
  }
}

TEST(Metrics, ScrapeSumsTheShards) {
  ShardMetrics first;
  ShardMetrics second;
  RequestTrace relay;
  relay.Kind = AnswerKind::relay;
  relay.FetchTime = 3ms;
  first.answered(Outcome::relay, relay, 200, 100, 4ms);
  second.answered(Outcome::relay, relay, 300, 150, 40ms);
  RequestTrace failed;
  failed.Cause = Cause::resolve;
  failed.FetchTime = 1ms;
  second.answered(Outcome::fetchFailed, failed, 120, 0, 2s);
  bump(first.ConnectionsShed, 7);
  first.Idle.store(3);
  second.Idle.store(4);
  second.InFlight.store(2);
  ScrapeGauges gauges;
  gauges.BudgetCapacity = 1 << 20;
  gauges.BudgetHeld = 4096;
  gauges.CpuSeconds = 1.5;
  const std::string text = "\n" + renderMetrics({&first, &second}, gauges);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"(lumaro_requests_total{outcome="relay"})", "2"},
      {R"(lumaro_requests_total{outcome="Failed to fetch image"})", "1"},
      {R"(lumaro_requests_total{outcome="png"})", "0"},
      {R"(lumaro_request_failures_total{cause="resolve",class="network"})", "1"},
      {R"(lumaro_request_failures_total{cause="none",class="none"})", "absent"},
      // Buckets count everything at or below their bound.
      {R"(lumaro_request_duration_seconds_bucket{kind="relay",le="0.001"})", "0"},
      {R"(lumaro_request_duration_seconds_bucket{kind="relay",le="0.005"})", "1"},
      {R"(lumaro_request_duration_seconds_bucket{kind="relay",le="0.05"})", "2"},
      {R"(lumaro_request_duration_seconds_bucket{kind="relay",le="+Inf"})", "2"},
      {R"(lumaro_request_duration_seconds_count{kind="relay"})", "2"},
      {R"(lumaro_request_duration_seconds_sum{kind="relay"})", "0.043999999999999997"},
      {R"(lumaro_request_duration_seconds_bucket{kind="none",le="1"})", "0"},
      {R"(lumaro_request_duration_seconds_bucket{kind="none",le="2.5"})", "1"},
      {R"(lumaro_fetch_duration_seconds_count{kind="relay"})", "2"},
      {R"(lumaro_conversion_duration_seconds_count{kind="relay"})", "absent"},
      {R"(lumaro_conversion_duration_seconds_count{kind="lossless"})", "0"},
      {"lumaro_sent_bytes_total", "620"},
      {"lumaro_relayed_bytes_total", "250"},
      {"lumaro_connections_shed_total", "7"},
      {R"(lumaro_connections{state="idle"})", "7"},
      {"lumaro_requests_in_flight", "2"},
      {"lumaro_memory_budget_capacity_bytes", "1048576"},
      {"lumaro_memory_budget_held_bytes", "4096"},
      {"process_cpu_seconds_total", "1.5"},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(valueOf(text, series), value) << series;
  // Each family is declared once, before its samples.
  for (const char* family :
       {"lumaro_requests_total", "lumaro_request_duration_seconds", "process_open_fds"}) {
    const std::string type = std::string("# TYPE ") + family + " ";
    EXPECT_NE(text.find(type), std::string::npos) << family;
    EXPECT_EQ(text.find(type), text.rfind(type)) << family;
  }
}

}  // namespace
}  // namespace lumaro

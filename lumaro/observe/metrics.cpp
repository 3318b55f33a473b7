#include "lumaro/observe/metrics.h"

#include <algorithm>
#include <cstdio>

#include "lumaro/answer.h"

namespace lumaro {
namespace {

// In the order of Outcome; the error texts are the answers' own.
constexpr std::array<std::string_view, outcomeCount> outcomeNames{"relay",
                                                                  "png",
                                                                  "redirect",
                                                                  invalidRequestText,
                                                                  fetchFailedText,
                                                                  non200Text,
                                                                  readFailedText,
                                                                  decodeFailedText,
                                                                  encodeFailedText,
                                                                  notFoundText,
                                                                  "400 Bad Request",
                                                                  bodyTooLargeText,
                                                                  headerTooLargeText,
                                                                  unavailableText,
                                                                  internalErrorText,
                                                                  "other"};

constexpr std::array<AnswerKind, kindCount> kinds{AnswerKind::none, AnswerKind::relay,
                                                  AnswerKind::lossy, AnswerKind::lossless};

std::uint64_t read(const std::atomic<std::uint64_t>& value) {
  return value.load(std::memory_order_relaxed);
}

template <typename Field>
std::uint64_t sum(const std::vector<const ShardMetrics*>& shards, Field field) {
  std::uint64_t total = 0;
  for (const ShardMetrics* shard : shards) total += read(field(*shard));
  return total;
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.17g", value);
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += text;
  out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            auto value) {
  header(out, name, type, help);
  sample(out, name, "", value);
}

// A label value as the text format takes it: backslash, quote and line
// feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

using HistogramOf = const std::array<Histogram, kindCount>& (*)(const ShardMetrics&);

// skipRelay: a relay never converts, so the conversion's histogram has no
// such series.
void histogram(std::string& out, const std::vector<const ShardMetrics*>& shards,
               std::string_view name, std::string_view help, HistogramOf field,
               bool skipRelay = false) {
  header(out, name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t k = 0; k < kindCount; ++k) {
    if (skipRelay && kinds[k] == AnswerKind::relay) continue;
    const std::string kind = "kind=\"" + std::string(answerKindName(kinds[k])) + "\"";
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b <= durationBuckets.size(); ++b) {
      for (const ShardMetrics* shard : shards) cumulative += read(field(*shard)[k].Buckets[b]);
      char bound[32];
      if (b < durationBuckets.size()) {
        std::snprintf(bound, sizeof bound, "%g", durationBuckets[b]);
      } else {
        std::snprintf(bound, sizeof bound, "+Inf");
      }
      sample(out, bucket, kind + ",le=\"" + bound + "\"", cumulative);
    }
    std::uint64_t nanoseconds = 0;
    for (const ShardMetrics* shard : shards) nanoseconds += read(field(*shard)[k].Nanoseconds);
    sample(out, std::string(name) + "_sum", kind, static_cast<double>(nanoseconds) / 1e9);
    sample(out, std::string(name) + "_count", kind, cumulative);
  }
}

// Answered requests by outcome, and the failures among them by cause.
void renderAnswers(std::string& out, const std::vector<const ShardMetrics*>& shards) {
  header(out, "lumaro_requests_total", "counter",
         "Answered requests by outcome: relay, png, redirect or the error answer's text.");
  for (std::size_t i = 0; i < outcomeCount; ++i) {
    sample(out, "lumaro_requests_total", "outcome=\"" + labelValue(outcomeNames[i]) + "\"",
           sum(
               shards, [i](const ShardMetrics& s) -> auto& { return s.Requests[i]; }));
  }
  header(out, "lumaro_request_failures_total", "counter",
         "Failed requests by what actually happened (cause) and its class.");
  for (std::size_t i = 1; i < causeCount; ++i) {
    const auto cause = static_cast<Cause>(i);
    sample(out, "lumaro_request_failures_total",
           "cause=\"" + std::string(causeName(cause)) + "\",class=\"" +
               std::string(causeClass(cause)) + "\"",
           sum(
               shards, [i](const ShardMetrics& s) -> auto& { return s.Failures[i]; }));
  }
}

// How long answers, their downloads and their conversions took.
void renderDurations(std::string& out, const std::vector<const ShardMetrics*>& shards) {
  histogram(
      out, shards, "lumaro_request_duration_seconds",
      "From a request's first byte to its answer written, by kind of answer.",
      [](const ShardMetrics& s) -> const auto& { return s.RequestSeconds; });
  histogram(
      out, shards, "lumaro_fetch_duration_seconds", "The download of the image, by kind of answer.",
      [](const ShardMetrics& s) -> const auto& { return s.FetchSeconds; });
  histogram(
      out, shards, "lumaro_conversion_duration_seconds",
      "WebP to PNG, from the wait for memory to the PNG, by kind of picture.",
      [](const ShardMetrics& s) -> const auto& { return s.ConvertSeconds; }, true);
}

// The bytes relayed and the bytes written to clients.
void renderTraffic(std::string& out, const std::vector<const ShardMetrics*>& shards) {
  single(out, "lumaro_relayed_bytes_total", "counter",
         "Body bytes of downloads relayed as they came.",
         sum(
             shards, [](const ShardMetrics& s) -> auto& { return s.BytesRelayed; }));
  single(out, "lumaro_sent_bytes_total", "counter",
         "Answer bytes written to clients, heads included.",
         sum(
             shards, [](const ShardMetrics& s) -> auto& { return s.BytesSent; }));
}

// The memory budget as the scrape found it.
void renderBudget(std::string& out, const ScrapeGauges& gauges) {
  single(out, "lumaro_memory_budget_capacity_bytes", "gauge",
         "The memory budget of everything large that requests hold.", gauges.BudgetCapacity);
  single(out, "lumaro_memory_budget_largest_bytes", "gauge",
         "The most that one download or conversion may hold.", gauges.BudgetLargest);
  single(out, "lumaro_memory_budget_held_bytes", "gauge", "Bytes of the budget held now.",
         gauges.BudgetHeld);
  single(out, "lumaro_memory_budget_waiting", "gauge",
         "Downloads and conversions waiting for room in the budget.", gauges.BudgetWaiting);
}

// Client connections by state, and the fetches under way, shed or abandoned.
void renderConnections(std::string& out, const std::vector<const ShardMetrics*>& shards) {
  header(out, "lumaro_connections", "gauge",
         "Open client connections by state, as of the last second.");
  sample(out, "lumaro_connections", "state=\"busy\"",
         sum(
             shards, [](const ShardMetrics& s) -> auto& { return s.Busy; }));
  sample(out, "lumaro_connections", "state=\"idle\"",
         sum(
             shards, [](const ShardMetrics& s) -> auto& { return s.Idle; }));
  sample(out, "lumaro_connections", "state=\"departed\"",
         sum(
             shards, [](const ShardMetrics& s) -> auto& { return s.Departed; }));
  std::int64_t inFlight = 0;
  for (const ShardMetrics* shard : shards)
    inFlight += shard->InFlight.load(std::memory_order_relaxed);
  single(out, "lumaro_requests_in_flight", "gauge", "Requests being fetched or converted now.",
         static_cast<std::uint64_t>(std::max<std::int64_t>(0, inFlight)));
  single(out, "lumaro_connections_shed_total", "counter",
         "Idle client connections closed, and fetches of silent upstreams cancelled, to free "
         "descriptors.",
         sum(
             shards, [](const ShardMetrics& s) -> auto& { return s.ConnectionsShed; }));
  single(out, "lumaro_fetches_abandoned_total", "counter",
         "Fetches of departed clients ended to free descriptors.",
         sum(
             shards, [](const ShardMetrics& s) -> auto& { return s.FetchesAbandoned; }));
}

// The log writer's losses and the process's own figures.
void renderProcess(std::string& out, const ScrapeGauges& gauges) {
  single(out, "lumaro_log_lines_dropped_total", "counter",
         "Log lines dropped because the writer fell behind.", gauges.LogLinesDropped);
  single(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent.",
         gauges.CpuSeconds);
  single(out, "process_resident_memory_bytes", "gauge", "Resident memory size.",
         gauges.ResidentBytes);
  single(out, "process_open_fds", "gauge", "Open file descriptors.", gauges.OpenFds);
  single(out, "process_max_fds", "gauge", "The soft limit on open file descriptors.",
         gauges.MaxFds);
  single(out, "process_start_time_seconds", "gauge",
         "Start time of the process since the Unix epoch.", gauges.StartTimeSeconds);
}

}  // namespace

Outcome outcomeOf(unsigned status, std::string_view body, AnswerKind kind) {
  if (status == 200) return kind == AnswerKind::relay ? Outcome::relay : Outcome::png;
  if (status == 307) return Outcome::redirect;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  for (std::size_t i = static_cast<std::size_t>(Outcome::invalidRequest); i < outcomeCount; ++i) {
    if (outcomeNames[i] == body) return static_cast<Outcome>(i);
  }
  return Outcome::other;
}

std::string_view outcomeName(Outcome outcome) {
  return outcomeNames[static_cast<std::size_t>(outcome)];
}

void Histogram::observe(std::chrono::nanoseconds time) {
  const double seconds = static_cast<double>(time.count()) / 1e9;
  const auto bound = std::lower_bound(durationBuckets.begin(), durationBuckets.end(), seconds);
  bump(Buckets[static_cast<std::size_t>(bound - durationBuckets.begin())]);
  bump(Nanoseconds, static_cast<std::uint64_t>(std::max<std::int64_t>(0, time.count())));
}

void ShardMetrics::answered(Outcome outcome, const RequestTrace& trace, std::uint64_t sentBytes,
                            std::uint64_t relayedBytes, std::chrono::nanoseconds requestTime) {
  bump(Requests[static_cast<std::size_t>(outcome)]);
  if (trace.Cause != Cause::none) bump(Failures[static_cast<std::size_t>(trace.Cause)]);
  const auto kind = static_cast<std::size_t>(trace.Kind);
  RequestSeconds[kind].observe(requestTime);
  if (trace.FetchTime.count() >= 0) FetchSeconds[kind].observe(trace.FetchTime);
  if (trace.ConvertTime.count() >= 0) ConvertSeconds[kind].observe(trace.ConvertTime);
  bump(BytesSent, sentBytes);
  bump(BytesRelayed, relayedBytes);
}

std::string renderMetrics(const std::vector<const ShardMetrics*>& shards,
                          const ScrapeGauges& gauges) {
  std::string out;
  out.reserve(24 * 1024);
  renderAnswers(out, shards);
  renderDurations(out, shards);
  renderTraffic(out, shards);
  renderBudget(out, gauges);
  renderConnections(out, shards);
  renderProcess(out, gauges);
  return out;
}

}  // namespace lumaro

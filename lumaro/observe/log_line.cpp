/*
 * Builds the log's JSON lines by appending text straight to a string. Both formatters open with
 * beginLine, which writes the time and event, then add each field with appendKey followed by a
 * value, and close the brace themselves. Strings from outside go through appendJsonString, while
 * keys and event names are copied unescaped. The only state kept between calls is the per-thread
 * timestamp cache in rfc3339.
 */
#include "lumaro/observe/log_line.h"

#include <charconv>
#include <cstdio>

namespace lumaro {
namespace {

// Starts with a comma, so it must follow an earlier member, which beginLine guarantees. The name
// has to be free of characters that need escaping.
void appendKey(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

void appendNumber(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and ec needs no
  // check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// Milliseconds with three decimals, or null for a stage that did not run.
void appendMilliseconds(std::string& out, std::chrono::nanoseconds time) {
  // A negative time marks a stage that did not run; zero is a real time and prints as 0.000.
  // 1234567 ns becomes 1.234567 and prints as 1.235.
  if (time.count() < 0) {
    out += "null";
    return;
  }
  char text[32];
  const auto [end, ec] =
      std::to_chars(text, text + sizeof text, static_cast<double>(time.count()) / 1e6,
                    std::chars_format::fixed, 3);
  out.append(text, end);
}

void beginLine(std::string& out, std::chrono::system_clock::time_point time,
               std::string_view event) {
  out += "{\"time\":\"";
  out += rfc3339(time);
  out += "\",\"event\":\"";
  out += event;
  out += '"';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // char may be signed: without the cast 0xc3 would be negative, and the shift below would index
    // before the start of hex.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      // Each byte is escaped by itself, so a two-byte UTF-8 character is read back as two
      // characters, c3 a9 as U+00C3 and U+00A9.
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  // std::chrono's calendar, not gmtime_r: glibc's takes a process-wide lock
  // on every call, which every I/O thread would meet once a request. The
  // date and time to the second are formatted once a second per thread.
  using namespace std::chrono;
  // floor, not a truncating cast, keeps the fraction between 0 and 999 before 1970 too: 1 ms
  // before the epoch is second -1 plus 999 ms.
  const auto millis = floor<milliseconds>(time);
  const auto second = floor<seconds>(millis);
  // Starts at a value no ordinary time has, so a thread's first call fills the cache.
  thread_local sys_seconds cachedSecond{seconds::min()};
  thread_local char cached[32];
  if (second != cachedSecond) {
    const auto day = floor<days>(second);
    const year_month_day date(day);
    const hh_mm_ss clock(second - day);
    std::snprintf(cached, sizeof cached, "%04d-%02u-%02uT%02d:%02d:%02d.",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    cachedSecond = second;
  }
  const auto fraction = static_cast<int>((millis - second).count());
  std::string text(cached);
  // Three digits with leading zeros: 5 ms gives "005".
  text += static_cast<char>('0' + fraction / 100);
  text += static_cast<char>('0' + fraction / 10 % 10);
  text += static_cast<char>('0' + fraction % 10);
  text += 'Z';
  return text;
}

std::string formatRequestLine(const RequestLine& line) {
  static const RequestTrace noTrace;
  // A request without a trace is logged with the default values of RequestTrace, so the line keeps
  // its shape.
  const RequestTrace& trace = line.Trace ? *line.Trace : noTrace;
  std::string out;
  out.reserve(320 + trace.Detail.size() + trace.Host.size());
  beginLine(out, line.Time, "request");
  appendKey(out, "status");
  appendNumber(out, line.Status);
  appendKey(out, "answer");
  appendJsonString(out, line.Answer);
  appendKey(out, "cause");
  appendJsonString(out, causeName(trace.Cause));
  if (!trace.Detail.empty()) {
    appendKey(out, "detail");
    appendJsonString(out, trace.Detail);
  }
  appendKey(out, "host");
  appendJsonString(out, trace.Host);
  appendKey(out, "client");
  appendJsonString(out, line.Client);
  appendKey(out, "kind");
  appendJsonString(out, answerKindName(trace.Kind));
  appendKey(out, "bytes");
  appendNumber(out, line.Bytes);
  appendKey(out, "fetch_ms");
  appendMilliseconds(out, trace.FetchTime);
  appendKey(out, "convert_ms");
  appendMilliseconds(out, trace.ConvertTime);
  appendKey(out, "request_ms");
  appendMilliseconds(out, line.RequestTime);
  out += '}';
  return out;
}

std::string formatEventLine(std::chrono::system_clock::time_point time, std::string_view event,
                            const std::vector<LogField>& fields) {
  std::string out;
  beginLine(out, time, event);
  for (const LogField& field : fields) {
    appendKey(out, field.Name);
    if (field.Quoted) {
      appendJsonString(out, field.Value);
    } else {
      // Copied as it stands, so an empty or malformed value would make the whole line invalid
      // JSON.
      out += field.Value;
    }
  }
  out += '}';
  return out;
}

}  // namespace lumaro

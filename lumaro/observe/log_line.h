// The log's lines: one JSON object each, ASCII only, no line feed inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumaro/request_trace.h"

namespace lumaro {

// One answered request.
struct RequestLine {
  std::chrono::system_clock::time_point Time;
  unsigned Status = 0;
  std::string_view Answer;  // the error's text, or the outcome (relay, png)
  const RequestTrace* Trace = nullptr;
  std::string_view Client;                  // the client's address
  std::uint64_t Bytes = 0;                  // what was written of the answer, head included
  std::chrono::nanoseconds RequestTime{0};  // from the request's first byte to its answer written
};

std::string formatRequestLine(const RequestLine& line);

// A line for an event of the process (start, stop, lines dropped): event
// and then the fields in order; each value is already JSON (a number, true,
// false) unless quoted is set, when it is escaped as a string.
struct LogField {
  std::string_view Name;
  std::string Value;
  bool Quoted = false;
};
std::string formatEventLine(std::chrono::system_clock::time_point time, std::string_view event,
                            const std::vector<LogField>& fields);

// Appends text as a JSON string, quotes included. Bytes outside printable
// ASCII are escaped as \u00XX, so the line stays one valid line whatever a
// URL's host held.
void appendJsonString(std::string& out, std::string_view text);

// RFC 3339, UTC, with milliseconds: 2027-01-01T02:30:00.123Z.
std::string rfc3339(std::chrono::system_clock::time_point time);

}  // namespace lumaro

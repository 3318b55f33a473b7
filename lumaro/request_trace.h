// What an answer carries about how it came about, for logs and metrics;
// never sent to the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumaro/cause.h"

namespace lumaro {

enum class AnswerKind : std::uint8_t {
  none,      // no picture: an error, a redirect, a 404
  relay,     // the download, as it came
  lossy,     // a lossy WebP, converted
  lossless,  // a lossless WebP, converted
};

// The kind as logs and metric labels name it.
inline std::string_view answerKindName(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::relay:
      return "relay";
    case AnswerKind::lossy:
      return "lossy";
    case AnswerKind::lossless:
      return "lossless";
    case AnswerKind::none:
      break;
  }
  return "none";
}

struct RequestTrace {
  lumaro::Cause Cause = lumaro::Cause::none;
  std::string Detail;  // the failure in the words of whoever saw it
  // The upstream's host and port, never the path, query or user; filled in
  // by the connection, and only when it logs.
  std::string Host;
  AnswerKind Kind = AnswerKind::none;
  // Negative: that stage did not run.
  std::chrono::nanoseconds FetchTime{-1};
  std::chrono::nanoseconds ConvertTime{-1};
};

}  // namespace lumaro

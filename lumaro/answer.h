// The answers the service sends, as plain values apart from any socket.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumaro/memory_budget.h"
#include "lumaro/request_trace.h"

namespace lumaro {

// One complete HTTP answer: status, header fields in order, body.
struct Answer {
  unsigned StatusCode = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // The memory Body is charged as, when it is a download relayed as it came:
  // held until the answer has been written and dropped.
  SharedLease Charge;
  // How it came about, for logs and metrics; never sent.
  RequestTrace Trace = {};
};

// The form of every failure that the handler or the router answers: plain
// text, nosniff, message and a line feed.
Answer errorAnswer(unsigned status, std::string_view message);

// The one other form, and why it differs: the "400 Bad Request" that
// answers a request which cannot be read as HTTP, or not served safely (no
// Host, a framing that leaves the body's end unknown, a target that is no
// path), and closes its connection. Such a request never reaches the router
// or the handler, so it is not one of their failures: the HTTP layer
// refuses it in its own plainer form, the status line's words as the whole
// body, no nosniff and no line feed (docs/api.md).
Answer badRequestAnswer();

// The relay of a downloaded body. contentType is the upstream's first
// Content-Type value; it is sent even when empty so that nobody guesses one.
Answer relayAnswer(std::string contentType, std::string body);

// A converted picture.
Answer pngAnswer(std::string png);

// A 307 to location (already escaped), with the short hypertext body that
// browsers show for GET and HEAD.
Answer redirectAnswer(std::string_view location, bool withBody);

// The failure texts, shared with the tests that check them word for word.
inline constexpr std::string_view invalidRequestText = "Invalid request";
inline constexpr std::string_view fetchFailedText = "Failed to fetch image";
inline constexpr std::string_view non200Text = "Image URL returned non-200";
inline constexpr std::string_view readFailedText = "Failed to read image";
inline constexpr std::string_view decodeFailedText = "Failed to decode WebP";
inline constexpr std::string_view encodeFailedText = "Failed to encode PNG";
inline constexpr std::string_view notFoundText = "404 page not found";
// 413: the first JSON value of the body did not end within limits::maxBodyBytes.
inline constexpr std::string_view bodyTooLargeText = "Request body too large";
// 431: the request head, or one field of it, is larger than the parser takes.
inline constexpr std::string_view headerTooLargeText = "Request Header Fields Too Large";
// 503: the memory budget has no room for the body of this request now.
inline constexpr std::string_view unavailableText = "Service Unavailable";
// 500: an answer that could not go on the wire as built (a header value with a
// control character); never its body.
inline constexpr std::string_view internalErrorText = "Internal Server Error";

}  // namespace lumaro

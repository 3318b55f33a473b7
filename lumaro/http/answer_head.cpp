// The status line and header block of an answer, as sent on the wire.
//
// Built by hand into one string so that the session can send head and body
// in one gather write straight from the answer's buffers; Beast's serializer
// gives the same bytes but costs more per answer than the rest of the relay.
#include "lumaro/http/answer_head.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ostream>  // Beast's string_view needs it and does not include it

#include "lumaro/header_value.h"

namespace lumaro {

std::string cleanAndHead(Answer& answer, unsigned version, bool keepAlive) {
  // A CR or LF would end the line early and let the rest of the value pass
  // for headers of its own; other control characters are read differently by
  // different clients. Such a value should have been refused where it came
  // in, so reaching it is the service's own fault: a 5xx, and never the
  // body, since a relay without its Content-Type would be sniffed by the
  // client as whatever the body looks like.
  const bool clean =
      std::all_of(answer.Headers.begin(), answer.Headers.end(),
                  [](const auto& header) { return isCleanHeaderValue(header.second); });
  if (!clean) answer = errorAnswer(500, internalErrorText);
  std::string_view reason = boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(answer.StatusCode));
  std::size_t size = 64 + reason.size();
  for (const auto& [name, value] : answer.Headers) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char digits[24];
  auto status = std::to_chars(digits, digits + sizeof digits, answer.StatusCode);
  head.append(digits, status.ptr);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& [name, value] : answer.Headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // HTTP/1.1 keeps a connection open unless told, HTTP/1.0 closes it.
  if (version >= 11 && !keepAlive) head += "Connection: close\r\n";
  if (version < 11 && keepAlive) head += "Connection: keep-alive\r\n";
  head += "Content-Length: ";
  auto length = std::to_chars(digits, digits + sizeof digits, answer.Body.size());
  head.append(digits, length.ptr);
  head += "\r\n\r\n";
  return head;
}

}  // namespace lumaro

// The status line and header block of an answer, as sent on the wire.
//
// Built by hand into one string so that the session can send head and body
// in one gather write straight from the answer's buffers; Beast's serializer
// gives the same bytes but costs more per answer than the rest of the relay.
#include "lumaro/http/answer_head.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ostream>  // Beast's string_view needs it and does not include it

namespace lumaro {

std::string answerHead(const Answer& answer, unsigned version, bool keepAlive) {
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

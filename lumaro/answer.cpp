// The answers the service sends, as plain values apart from any socket.
#include "lumaro/answer.h"

namespace lumaro {
namespace {

// Works in one pass over the input and appends to a separate string, so the ampersand of an entity
// just written is never escaped again. Bytes of multi-byte UTF-8 characters take the default
// branch and pass unchanged.
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Answer errorAnswer(unsigned status, std::string_view message) {
  Answer answer;
  answer.StatusCode = status;
  answer.Headers = {{"Content-Type", "text/plain; charset=utf-8"},
                    {"X-Content-Type-Options", "nosniff"}};
  // The extra byte is for the newline appended below, so the body needs no second allocation.
  answer.Body.reserve(message.size() + 1);
  answer.Body.append(message);
  answer.Body += '\n';
  return answer;
}

Answer badRequestAnswer() {
  Answer answer;
  answer.StatusCode = 400;
  answer.Headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  answer.Body = "400 Bad Request";
  return answer;
}

// Leaves StatusCode at the default that Answer gives it. Both strings are taken by value and moved
// on, so a caller that moves a large body in avoids copying it.
Answer relayAnswer(std::string contentType, std::string body) {
  Answer answer;
  // Built in place: a braced list would copy the type it was given.
  answer.Headers.emplace_back("Content-Type", std::move(contentType));
  answer.Body = std::move(body);
  return answer;
}

Answer pngAnswer(std::string png) { return relayAnswer("image/png", std::move(png)); }

Answer redirectAnswer(std::string_view location, bool withBody) {
  Answer answer;
  answer.StatusCode = 307;
  answer.Headers = {{"Location", std::string(location)}};
  if (withBody) {
    answer.Headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    // Escaping the quotes keeps the location inside the href attribute: /a?x=1&y=2 is written as
    // /a?x=1&amp;y=2.
    answer.Body = "<a href=\"" + escapeHtml(location) + "\">Temporary Redirect</a>.\n\n";
  }
  return answer;
}

}  // namespace lumaro

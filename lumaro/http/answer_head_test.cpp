// Tests of the hand-built answer head against Beast's serializer.
#include "lumaro/http/answer_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

namespace lumaro {
namespace {

namespace http = boost::beast::http;

// The head Beast writes for the same answer, as the session once sent it.
std::string beastHead(const Answer& answer, unsigned version, bool keepAlive) {
  // Reference for the byte comparison. The version goes in at construction because keep_alive()
  // below depends on it to decide whether a Connection field is needed.
  http::response<http::string_body> response(static_cast<http::status>(answer.StatusCode), version);
  // set() replaces an earlier field of the same name while cleanAndHead writes every pair, so the
  // two agree only for answers whose header names are distinct.
  for (const auto& [name, value] : answer.Headers) response.set(name, value);
  response.body() = answer.Body;
  // Must come before prepare_payload(): fields are written in the order they were added, and
  // cleanAndHead puts Connection ahead of Content-Length.
  response.keep_alive(keepAlive);
  response.prepare_payload();
  std::ostringstream out;
  out << response.base();
  return out.str();
}

struct HeadCase {
  const char* name;
  Answer answer;
};

TEST(AnswerHeadTest, MatchesBeastForEveryKindOfAnswer) {
  // The binary body is given its length, 3, so that its NUL does not end the string and
  // Content-Length has to count every byte. The last case holds a tab and bytes above 0x7f, which
  // must count as clean and pass unchanged.
  const HeadCase cases[] = {
      {"relay", relayAnswer("image/jpeg", std::string(10240, 'a'))},
      {"relay without a type", relayAnswer("", "x")},
      {"empty relay", relayAnswer("text/plain", "")},
      {"binary body", relayAnswer("application/octet-stream", std::string("\0\r\n", 3))},
      {"png", pngAnswer(std::string(1 << 20, 'p'))},
      {"invalid request", errorAnswer(400, invalidRequestText)},
      {"read failure", errorAnswer(500, readFailedText)},
      {"not found", errorAnswer(404, notFoundText)},
      {"redirect with body", redirectAnswer("/process?a=1", true)},
      {"redirect without body", redirectAnswer("/process", false)},
      {"header limit", errorAnswer(431, headerTooLargeText)},
      {"body too large", errorAnswer(413, bodyTooLargeText)},
      {"out of memory", errorAnswer(503, unavailableText)},
      {"tab and bytes above ASCII", relayAnswer("text/plain;\tcharset=\xc3\xa9", "x")},
  };
  for (const HeadCase& c : cases) {
    for (unsigned version : {10u, 11u}) {
      // Of the four combinations, two add a Connection line: "close" for 1.1 without keep-alive,
      // and "keep-alive" for 1.0 with it.
      for (bool keepAlive : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << ", HTTP/" << version / 10 << "."
                                        << version % 10 << ", keep-alive " << keepAlive);
        // cleanAndHead may replace the answer it is given, so it works on a copy and c.answer
        // stays as the reference.
        Answer sent = c.answer;
        EXPECT_EQ(cleanAndHead(sent, version, keepAlive), beastHead(c.answer, version, keepAlive));
        EXPECT_EQ(sent.Body, c.answer.Body) << "a clean answer goes out unchanged";
      }
    }
  }
}

TEST(AnswerHeadTest, ReadsAsTheWireFormExpects) {
  Answer answer = relayAnswer("image/gif", "GIF89a");
  // Literal text pins the wire form independently of Beast. Content-Length is 6 for the six bytes
  // of "GIF89a", and the same answer can be used again below because a clean one is left as it
  // was.
  EXPECT_EQ(cleanAndHead(answer, 11, true),
            "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 6\r\n\r\n");
  EXPECT_EQ(cleanAndHead(answer, 11, false),
            "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nConnection: close\r\n"
            "Content-Length: 6\r\n\r\n");
}

// A value with a control character other than HTAB never reaches the wire:
// the whole answer, body included, becomes the 500 error answer.
TEST(AnswerHeadTest, AnUncleanValueTurnsTheAnswerIntoA500) {
  const Answer expected = errorAnswer(500, internalErrorText);
  struct Case {
    const char* name;
    Answer answer;
  };
  // The NUL case passes its length, 11 (nine characters, the NUL and the x); without it the value
  // would stop at "image/png" and be clean. The last two cases show that neither a later header
  // nor a Location escapes the check.
  const Case cases[] = {
      {"bare CR", relayAnswer("text/html\rSet-Cookie: injected=1", "<b>body</b>")},
      {"CR LF", relayAnswer("text/html\r\nSet-Cookie: injected=1", "<b>body</b>")},
      {"bare LF", relayAnswer("text/html\nX: 1", "body")},
      {"NUL", relayAnswer(std::string("image/png\0x", 11), "body")},
      {"VT", relayAnswer("image/png\v", "body")},
      {"ESC", relayAnswer("image/\x1bpng", "body")},
      {"DEL", relayAnswer("image/png\x7f", "body")},
      {"in a later header", Answer{200, {{"Content-Type", "a/b"}, {"X-Other", "1\r\n2"}}, "b", {}}},
      {"in a Location", redirectAnswer("/p\r\nSet-Cookie: a=b", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer sent = c.answer;
    const std::string head = cleanAndHead(sent, 11, true);
    EXPECT_EQ(sent.StatusCode, 500u);
    EXPECT_EQ(sent.Headers, expected.Headers);
    EXPECT_EQ(sent.Body, "Internal Server Error\n");
    // Keep-alive was asked for and still holds after the replacement: the 500 head carries no
    // "Connection: close", and its Content-Length is that of the error text, not of the refused
    // body.
    EXPECT_EQ(head, beastHead(expected, 11, true));
    EXPECT_EQ(head.find("injected"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumaro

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
  http::response<http::string_body> response(static_cast<http::status>(answer.StatusCode), version);
  for (const auto& [name, value] : answer.Headers) response.set(name, value);
  response.body() = answer.Body;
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
      {"header limit", Answer{431, {{"Content-Type", "text/plain; charset=utf-8"}}, "431"}},
  };
  for (const HeadCase& c : cases) {
    for (unsigned version : {10u, 11u}) {
      for (bool keepAlive : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.name << ", HTTP/" << version / 10 << "."
                                        << version % 10 << ", keep-alive " << keepAlive);
        EXPECT_EQ(answerHead(c.answer, version, keepAlive),
                  beastHead(c.answer, version, keepAlive));
      }
    }
  }
}

TEST(AnswerHeadTest, ReadsAsTheWireFormExpects) {
  Answer answer = relayAnswer("image/gif", "GIF89a");
  EXPECT_EQ(answerHead(answer, 11, true),
            "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 6\r\n\r\n");
  EXPECT_EQ(answerHead(answer, 11, false),
            "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nConnection: close\r\n"
            "Content-Length: 6\r\n\r\n");
}

}  // namespace
}  // namespace lumaro

// Tests of the answer values.
#include "lumaro/answer.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

TEST(AnswerTest, ErrorAnswerHasExactlyTheFixedHeadersAndALineFeed) {
  Answer answer = errorAnswer(400, "Invalid request");
  EXPECT_EQ(answer.StatusCode, 400u);
  // The whole list is compared, so a field that is extra, missing or out of order fails the test
  // too.
  EXPECT_EQ(answer.Headers, (HeaderList{{"Content-Type", "text/plain; charset=utf-8"},
                                        {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(answer.Body, "Invalid request\n");
}

// The HTTP layer's refusal keeps its own plainer form (see answer.h).
TEST(AnswerTest, BadRequestIsThePlainerFormWithoutNosniffOrLineFeed) {
  Answer answer = badRequestAnswer();
  EXPECT_EQ(answer.StatusCode, 400u);
  EXPECT_EQ(answer.Headers, (HeaderList{{"Content-Type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(answer.Body, "400 Bad Request");
}

TEST(AnswerTest, RelayKeepsAnEmptyContentType) {
  // The explicit length of 2 keeps the leading zero byte. Built from the bare literal, the string
  // would end there and be empty, and the test would no longer show that a binary body passes
  // through unchanged.
  Answer answer = relayAnswer("", std::string("\0\x01", 2));
  EXPECT_EQ(answer.StatusCode, 200u);
  EXPECT_EQ(answer.Headers, (HeaderList{{"Content-Type", ""}}));
  EXPECT_EQ(answer.Body, std::string("\0\x01", 2));
}

TEST(AnswerTest, RedirectEscapesTheLocationInItsBody) {
  // The location holds characters that mean something in HTML: the header must carry them as
  // given, while the body must write them as entities inside the href.
  Answer answer = redirectAnswer("/a?b=<c>&d", true);
  EXPECT_EQ(answer.StatusCode, 307u);
  EXPECT_EQ(answer.Headers.front(),
            (std::pair<std::string, std::string>{"Location", "/a?b=<c>&d"}));
  EXPECT_EQ(answer.Body, "<a href=\"/a?b=&lt;c&gt;&amp;d\">Temporary Redirect</a>.\n\n");
  EXPECT_TRUE(redirectAnswer("/a", false).Body.empty());
}

}  // namespace
}  // namespace lumaro

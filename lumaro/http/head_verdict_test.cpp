// Tests of what a connection does with a request by its head alone.
#include "lumaro/http/head_verdict.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

namespace http = boost::beast::http;

// A sound HTTP/1.1 POST to the route, with a body still to come; each case
// changes what it names.
HeadFacts soundPost() {
  HeadFacts facts;
  facts.Version = 11;
  facts.Method = http::verb::post;
  facts.KeepAlive = true;
  facts.HasHost = true;
  // The sound cases expect this back as the number 27. BodyComplete keeps its default of false, so
  // an Expect field set by a case counts.
  facts.ContentLength = "27";
  facts.Target = "/process";
  return facts;
}

// One row: the facts given to judgeHead and the verdict expected. Rows that end in answerAndClose
// expect false, 0 and false in the last three fields, because a refusal carries nothing over from
// the head.
struct HeadCase {
  const char* name;
  HeadFacts facts;
  HeadStep step;
  unsigned status;  // of the reply; 0 when the body is read
  bool keepAlive;
  std::uint64_t declared;
  bool awaitsContinue;
};

// Takes the facts by value, so each row edits its own copy. The change is a plain function
// pointer, which only lambdas without captures convert to.
HeadFacts with(HeadFacts facts, void (*change)(HeadFacts&)) {
  change(facts);
  return facts;
}

TEST(JudgeHead, Table) {
  const HeadCase cases[] = {
      {"sound post", soundPost(), HeadStep::readBody, 0, true, 27, false},
      {"close asked", with(soundPost(), [](HeadFacts& f) { f.KeepAlive = false; }),
       HeadStep::readBody, 0, false, 27, false},
      {"no host", with(soundPost(), [](HeadFacts& f) { f.HasHost = false; }),
       HeadStep::answerAndClose, 400, false, 0, false},
      {"http/1.0 needs no host",
       with(soundPost(),
            [](HeadFacts& f) {
              // KeepAlive is a fact of its own here, not derived from the version, so it stays
              // true from soundPost and the verdict keeps the connection.
              f.Version = 10;
              f.HasHost = false;
            }),
       HeadStep::readBody, 0, true, 27, false},
      {"gzip last coding",
       with(soundPost(),
            [](HeadFacts& f) {
              // Chunked stays false: a transfer coding is present but the last one is not chunked,
              // so the end of the body cannot be told and the framing is refused.
              f.HasTransferEncoding = true;
              f.ContentLength = "";
            }),
       HeadStep::answerAndClose, 400, false, 0, false},
      {"chunked", with(soundPost(),
                       [](HeadFacts& f) {
                         // With Chunked set the length is never parsed, hence 0 declared while the
                         // body is still to be read.
                         f.HasTransferEncoding = true;
                         f.Chunked = true;
                         f.ContentLength = "";
                       }),
       HeadStep::readBody, 0, true, 0, false},
      {"chunked on http/1.0 closes after",
       with(soundPost(),
            [](HeadFacts& f) {
              // The same framing as the row above but for the version: the step is still readBody,
              // while KeepAlive goes from true in the facts to false in the verdict.
              f.Version = 10;
              f.HasTransferEncoding = true;
              f.Chunked = true;
              f.ContentLength = "";
            }),
       HeadStep::readBody, 0, false, 0, false},
      {"expect continue", with(soundPost(), [](HeadFacts& f) { f.Expect = "100-continue"; }),
       HeadStep::continueFirst, 0, true, 27, true},
      {"expect with the body here",
       with(soundPost(),
            [](HeadFacts& f) {
              // With the whole body already here nothing is awaited, so the step is readBody and
              // not continueFirst.
              f.Expect = "100-continue";
              f.BodyComplete = true;
            }),
       HeadStep::readBody, 0, true, 27, false},
      {"expect on a 404 stays owed",
       with(soundPost(),
            [](HeadFacts& f) {
              // The route decides the step, so no continueFirst here, yet AwaitsContinue remains
              // true beside the 404 and the 27 declared bytes.
              f.Expect = "100-continue";
              f.Target = "/other";
            }),
       HeadStep::answer, 404, true, 27, true},
      {"not found", with(soundPost(), [](HeadFacts& f) { f.Target = "/process/"; }),
       HeadStep::answer, 404, true, 27, false},
      {"redirect", with(soundPost(), [](HeadFacts& f) { f.Target = "//process"; }),
       HeadStep::answer, 307, true, 27, false},
      {"malformed escape", with(soundPost(), [](HeadFacts& f) { f.Target = "/%zz"; }),
       HeadStep::answerAndClose, 400, false, 0, false},
      {"asterisk", with(soundPost(), [](HeadFacts& f) { f.Target = "*"; }),
       HeadStep::answerAndClose, 400, false, 0, false},
      {"connect to an authority",
       with(soundPost(),
            [](HeadFacts& f) {
              // The target of a CONNECT is an authority, not a path; routeTarget is told so by its
              // second argument, and the outcome is a 404 that keeps the connection.
              f.Method = http::verb::connect;
              f.Target = "host:443";
            }),
       HeadStep::answer, 404, true, 27, false},
      {"host checked before framing",
       with(soundPost(),
            [](HeadFacts& f) {
              // This framing passes by itself, as the chunked row shows, so the 400 comes from the
              // missing Host.
              f.HasHost = false;
              f.HasTransferEncoding = true;
              f.Chunked = true;
            }),
       HeadStep::answerAndClose, 400, false, 0, false},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadVerdict verdict = judgeHead(c.facts);
    EXPECT_EQ(verdict.Step, c.step);
    // A verdict that goes on to the body leaves Reply as it was built, so there is no status to
    // compare.
    if (c.status != 0) {
      EXPECT_EQ(verdict.Reply.StatusCode, c.status);
    }
    EXPECT_EQ(verdict.KeepAlive, c.keepAlive);
    EXPECT_EQ(verdict.DeclaredLength, c.declared);
    EXPECT_EQ(verdict.AwaitsContinue, c.awaitsContinue);
  }
}

TEST(JudgeHead, RepliesInTheirForms) {
  HeadFacts head = soundPost();
  head.HasHost = false;
  EXPECT_EQ(judgeHead(head).Reply.Body, badRequestAnswer().Body);

  // Starts over from sound facts, since the missing Host would be refused before the route is
  // looked at.
  head = soundPost();
  head.Target = "/nowhere";
  EXPECT_EQ(judgeHead(head).Reply.Body, errorAnswer(404, notFoundText).Body);

  // Browsers show the short hypertext only for GET and HEAD.
  head.Target = "/a/../process?q=1";
  // Only the method differs between the rounds. The dot segments resolve to /process and the query
  // is kept, so each round expects the Location /process?q=1.
  for (auto [method, withBody] : {std::pair{http::verb::get, true}, {http::verb::head, true},
                                  {http::verb::post, false}}) {
    SCOPED_TRACE(http::to_string(method));
    head.Method = method;
    const HeadVerdict verdict = judgeHead(head);
    // Looks at the first header only, so Location has to stay at the front of the redirect's
    // headers.
    EXPECT_EQ(verdict.Reply.Headers.front(), (std::pair<std::string, std::string>{
                                                 "Location", "/process?q=1"}));
    EXPECT_EQ(verdict.Reply.Body.empty(), !withBody);
  }
}

}  // namespace
}  // namespace lumaro

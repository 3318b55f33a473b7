// What each answer of the listing exchange leads to.
#include "tessik/page_step.h"

#include <gtest/gtest.h>

namespace tessik {
namespace {

using Kind = PageStep::Kind;

// The header block counts as complete and no Location is set, so isFinal() holds for each status
// from 200 up, 302 included. Passing false for transferred therefore models a break inside the
// body, not before it.
PageAnswer answered(long status, bool transferred = true) {
  PageAnswer answer;
  answer.Url = "http://h/list";
  answer.Transferred = transferred;
  answer.Cause = transferred ? "" : "Connection reset by peer";
  answer.Status = status;
  answer.HeadersComplete = true;
  return answer;
}

// HasLocation stays true even when to is nullopt. That keeps a Location that did not parse, which
// fails as a send error, apart from a missing one, which makes the status final.
PageAnswer redirected(long status, std::optional<std::string> to = "http://h/moved") {
  PageAnswer answer = answered(status);
  answer.HasLocation = true;
  answer.RedirectUrl = std::move(to);
  return answer;
}

TEST(NextPageStep, EachAnswerLeadsWhereABrowserWouldGo) {
  struct Case {
    const char* name;
    PageAnswer answer;
    int redirectsFollowed;
    Kind expected;
    // The failure's whole message when expected is fail, otherwise NextUrl, which is empty for
    // readBody.
    std::string nextUrlOrError;
  };
  // Status stays 0 and HeadersComplete false, so the answer is neither a redirect nor final and
  // its Cause is reported.
  PageAnswer unanswered;
  unanswered.Url = "http://h/list";
  unanswered.Cause = "Couldn't connect to server";
  PageAnswer cutInsideRedirect = redirected(302);
  cutInsideRedirect.Transferred = false;
  // The status is known but the header block is not complete, so isFinal() is false and the 200
  // does not count.
  PageAnswer cutInsideHead = answered(200, false);
  cutInsideHead.HeadersComplete = false;
  PageAnswer locationWithoutRedirect = answered(200);
  locationWithoutRedirect.HasLocation = true;
  // The counts 8 and 9 straddle the limit: 8 + 1 is below maxRedirects and is followed, 9 + 1
  // reaches it and fails. That failure quotes the new location, while a Location that does not
  // parse leaves only the answering URL to quote.
  const Case cases[] = {
      {"a whole 200 is read", answered(200), 0, Kind::readBody, ""},
      {"301 becomes a GET", redirected(301), 0, Kind::followAsGet, "http://h/moved"},
      {"302 becomes a GET", redirected(302), 3, Kind::followAsGet, "http://h/moved"},
      {"303 becomes a GET", redirected(303), 0, Kind::followAsGet, "http://h/moved"},
      {"307 repeats the POST", redirected(307), 0, Kind::repeatPost, "http://h/moved"},
      {"308 repeats the POST", redirected(308), 8, Kind::repeatPost, "http://h/moved"},
      {"a redirect whose body broke off is still followed", cutInsideRedirect, 0, Kind::followAsGet,
       "http://h/moved"},
      {"the tenth redirect in a row fails", redirected(302), 9, Kind::fail,
       "failed to send request: Post \"http://h/moved\": stopped after 10 redirects"},
      {"a Location that does not parse fails", redirected(301, std::nullopt), 0, Kind::fail,
       "failed to send request: Post \"http://h/list\": failed to parse Location header"},
      {"a redirect status without Location is a final status", answered(302), 0, Kind::fail,
       "unexpected status code: 302"},
      {"300 is not followed", redirected(300), 0, Kind::fail, "unexpected status code: 300"},
      {"a Location on a 200 changes nothing", locationWithoutRedirect, 0, Kind::readBody, ""},
      {"nothing answered is a send error", unanswered, 0, Kind::fail,
       "failed to send request: Post \"http://h/list\": Couldn't connect to server"},
      {"a head cut short is a send error", cutInsideHead, 0, Kind::fail,
       "failed to send request: Post \"http://h/list\": Connection reset by peer"},
      {"a 200 whose body broke off is a read error", answered(200, false), 0, Kind::fail,
       "failed to read response body: Connection reset by peer"},
      {"an unexpected status wins over its broken body", answered(404, false), 0, Kind::fail,
       "unexpected status code: 404"},
      {"204 is an unexpected status", answered(204), 0, Kind::fail, "unexpected status code: 204"},
  };
  for (const Case& c : cases) {
    const PageStep step = nextPageStep(c.answer, c.redirectsFollowed);
    EXPECT_EQ(step.What, c.expected) << c.name;
    if (c.expected == Kind::fail) {
      // An assertion rather than an expectation, since the next line dereferences Failure; when it
      // fails, the remaining cases do not run.
      ASSERT_TRUE(step.Failure.has_value()) << c.name;
      EXPECT_EQ(step.Failure->message(), c.nextUrlOrError) << c.name;
    } else {
      EXPECT_FALSE(step.Failure.has_value()) << c.name;
      EXPECT_EQ(step.NextUrl, c.nextUrlOrError) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessik

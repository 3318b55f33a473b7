// Tests of what a fetch does with each answer whose headers are complete.
#include "lumaro/fetch/hop_decision.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "lumaro/limits.h"

namespace lumaro {

// Found by gtest through the enum's namespace, so failures name the step.
void PrintTo(HopStep step, std::ostream* os) {
  switch (step) {
    case HopStep::interim:
      *os << "interim";
      return;
    case HopStep::follow:
      *os << "follow";
      return;
    case HopStep::fail:
      *os << "fail";
      return;
    case HopStep::body:
      *os << "body";
      return;
  }
}

namespace {

using namespace std::string_literals;

HeaderBlock headers(std::string contentType, std::string location = "",
                    std::string contentEncoding = "") {
  HeaderBlock block;
  block.HasContentType = !contentType.empty();
  block.ContentType = std::move(contentType);
  block.Location = std::move(location);
  block.ContentEncoding = std::move(contentEncoding);
  return block;
}

// Control characters shown as escapes, so that a failing row prints legibly.
std::string visible(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// A failure, which one and why (empty: no detail).
void expectFailure(const HopDecision& got, FetchFailure failure, std::string_view detail) {
  ASSERT_EQ(got.Step, HopStep::fail);
  EXPECT_EQ(got.Failure, failure);
  if (detail.empty()) {
    EXPECT_FALSE(got.Detail.has_value()) << got.Detail->message();
  } else {
    ASSERT_TRUE(got.Detail.has_value());
    EXPECT_EQ(got.Detail->message(), detail);
  }
}

TEST(DecideHop, StatusAndLocationDecideTheStep) {
  struct Case {
    long status;
    const char* location;
    HopStep expected;  // fail here is always non200, with no detail
  };
  const Case cases[] = {
      {100, "", HopStep::interim},
      {101, "", HopStep::interim},
      {103, "/x", HopStep::interim},
      {200, "", HopStep::body},
      {200, "/x", HopStep::body},  // a Location on a 200 means nothing
      {301, "/x", HopStep::follow},
      {302, "/x", HopStep::follow},
      {303, "/x", HopStep::follow},
      {307, "/x", HopStep::follow},
      {308, "/x", HopStep::follow},
      // a redirect status without a target is the final answer
      {301, "", HopStep::fail},
      {302, "", HopStep::fail},
      {307, "", HopStep::fail},
      // statuses that look like redirects but are not followed
      {300, "/x", HopStep::fail},
      {304, "/x", HopStep::fail},
      {305, "/x", HopStep::fail},
      {306, "/x", HopStep::fail},
      // only exactly 200 is read
      {201, "/x", HopStep::fail},
      {204, "", HopStep::fail},
      {206, "", HopStep::fail},
      {400, "", HopStep::fail},
      {404, "", HopStep::fail},
      {500, "", HopStep::fail},
      {503, "", HopStep::fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " Location \"" << c.location << "\"");
    HopDecision got = decideHop(c.status, headers("image/gif", c.location), "http://h/a/b", 0);
    if (c.expected == HopStep::fail) {
      expectFailure(got, FetchFailure::non200, "");
      continue;
    }
    EXPECT_EQ(got.Step, c.expected);
    if (c.expected == HopStep::follow) {
      EXPECT_EQ(got.NextUrl, "http://h/x");
    }
    if (c.expected == HopStep::body) {
      EXPECT_EQ(got.ContentType, "image/gif");
    }
  }
}

// The Location resolves against the URL of the hop that sent it and is held
// to the rules of the first URL.
TEST(DecideHop, RedirectTargets) {
  struct Case {
    const char* location;
    const char* currentUrl;
    std::string expected;  // the next URL, or the failure's detail
    bool follows;
  };
  const Case cases[] = {
      {"/x", "http://h/a/b", "http://h/x", true},
      {"img", "http://h:8080/rel", "http://h:8080/img", true},
      {"c?q=1", "http://h/a/b", "http://h/a/c?q=1", true},
      {"../up", "http://h/a/b/c", "http://h/a/up", true},
      {"?page=2", "http://h/a/b", "http://h/a/b?page=2", true},
      {"http://other:81/abs", "http://h/a", "http://other:81/abs", true},
      {"https://secure/x", "http://h/a", "https://secure/x", true},
      {"http://plain/x", "https://h/a", "http://plain/x", true},
      {"//cdn/p", "https://h/a", "https://cdn/p", true},
      {"ftp://h/x", "http://h/a", R"(redirect target: unsupported protocol scheme "ftp")", false},
      {"gopher://h/x", "http://h/a", R"(redirect target: unsupported protocol scheme "gopher")",
       false},
      {"/a%2", "http://h/a", "redirect target: invalid escape in URL", false},
      {"/a\x01", "http://h/a", "redirect target: control character in URL", false},
      {"/a\rSet-Cookie: x=1", "http://h/a", "redirect target: control character in URL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "Location \"" << visible(c.location) << "\" at " << c.currentUrl);
    HopDecision got = decideHop(302, headers("text/html", c.location), c.currentUrl, 0);
    if (c.follows) {
      ASSERT_EQ(got.Step, HopStep::follow);
      EXPECT_EQ(got.NextUrl, c.expected);
    } else {
      expectFailure(got, FetchFailure::noAnswer, c.expected);
    }
  }
}

TEST(DecideHop, AnUnparsableLocationFailsTheFetch) {
  HopDecision got = decideHop(302, headers("", "http://[::1/x"), "http://h/a", 0);
  ASSERT_EQ(got.Step, HopStep::fail);
  EXPECT_EQ(got.Failure, FetchFailure::noAnswer);
  ASSERT_TRUE(got.Detail.has_value());
  // The rest of the text is the URL reader's own.
  EXPECT_EQ(got.Detail->message(), "redirect target: bad IPv6 address in URL");
}

// Counted in redirect answers: the ninth is followed, the tenth fails, and
// only redirects count.
TEST(DecideHop, TheTenthRedirectAnswerFails) {
  ASSERT_EQ(limits::maxRedirectAnswers, 10);
  const std::string tooMany = "stopped after 10 redirects";
  struct Case {
    long status;
    int redirectsFollowed;
    HopStep expected;
    FetchFailure failure;  // with fail
    std::string detail;    // with fail
  };
  const Case cases[] = {
      {302, 0, HopStep::follow, {}, ""},
      {302, 8, HopStep::follow, {}, ""},  // the ninth redirect answer
      {302, 9, HopStep::fail, FetchFailure::noAnswer, tooMany},
      {307, 9, HopStep::fail, FetchFailure::noAnswer, tooMany},
      {302, 20, HopStep::fail, FetchFailure::noAnswer, tooMany},
      // after nine redirects the final answer is taken as it comes
      {200, 9, HopStep::body, {}, ""},
      {404, 9, HopStep::fail, FetchFailure::non200, ""},
      {100, 9, HopStep::interim, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " after " << c.redirectsFollowed);
    HopDecision got =
        decideHop(c.status, headers("image/gif", "/next"), "http://h/8", c.redirectsFollowed);
    if (c.expected == HopStep::fail) {
      expectFailure(got, c.failure, c.detail);
      continue;
    }
    EXPECT_EQ(got.Step, c.expected);
    if (c.expected == HopStep::follow) {
      EXPECT_EQ(got.NextUrl, "http://h/next");
    }
  }
}

// The final 200's Content-Type goes into the client's answer head as it
// came; a control character in it (other than HTAB) could end that header
// line early, so the upstream's answer is malformed.
TEST(DecideHop, ContentTypeOfTheFinal200) {
  struct Case {
    std::string contentType;
    bool clean;
  };
  const Case cases[] = {
      {"", true},
      {"image/png", true},
      {"image/png; q=1", true},
      {"text/plain;\tcharset=utf-8", true},  // HTAB is allowed inside a value
      {"image/caf\xc3\xa9", true},           // bytes above ASCII are not control characters
      {"text/html\rSet-Cookie: injected=1", false},
      {"text/html\nSet-Cookie: injected=1", false},
      {"text/html\r\nSet-Cookie: injected=1", false},
      {"image/png\0x"s, false},
      {"\0"s, false},
      {"image/png\x01", false},
      {"image/\x0bpng", false},  // VT
      {"image/\x0cpng", false},  // FF
      {"\x1b[31mimage/png", false},
      {"image/png\x1f", false},
      {"image/png\x7f", false},  // DEL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visible(c.contentType));
    HopDecision got = decideHop(200, headers(c.contentType), "http://h/a", 0);
    if (c.clean) {
      ASSERT_EQ(got.Step, HopStep::body);
      EXPECT_EQ(got.ContentType, c.contentType);
    } else {
      expectFailure(got, FetchFailure::noAnswer, "control character in Content-Type");
    }
  }
}

// A Content-Type that is never relayed is never refused: those of interim,
// redirect and non-200 answers.
TEST(DecideHop, OnlyTheRelayedContentTypeIsChecked) {
  const HeaderBlock dirty = headers("text/html\rSet-Cookie: injected=1", "/next");
  EXPECT_EQ(decideHop(100, dirty, "http://h/a", 0).Step, HopStep::interim);
  HopDecision redirect = decideHop(302, dirty, "http://h/a", 0);
  ASSERT_EQ(redirect.Step, HopStep::follow);
  EXPECT_EQ(redirect.NextUrl, "http://h/next");
  expectFailure(decideHop(404, dirty, "http://h/a", 0), FetchFailure::non200, "");
}

TEST(DecideHop, GunzipOnlyAGzipBody) {
  struct Case {
    const char* contentEncoding;
    bool gunzip;
  };
  const Case cases[] = {
      {"gzip", true}, {"GZIP", true}, {"", false}, {"br", false}, {"deflate", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentEncoding);
    HopDecision got = decideHop(200, headers("image/png", "", c.contentEncoding), "http://h/a", 0);
    ASSERT_EQ(got.Step, HopStep::body);
    EXPECT_EQ(got.Gunzip, c.gunzip);
  }
}

}  // namespace
}  // namespace lumaro

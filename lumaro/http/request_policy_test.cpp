// Tests of the per-request decisions of a connection.
#include "lumaro/http/request_policy.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace lumaro {
namespace {

namespace http = boost::beast::http;

// Two checks by exact code come before the one by category: end_of_stream and partial_message
// share Beast's HTTP category with the malformed heads, and would get a 400 if the category were
// asked first. The Asio errors belong to other categories and fall through to no answer.
TEST(AnswerForHeaderError, TooLargeMalformedOrQuiet) {
  struct Case {
    boost::beast::error_code ec;
    unsigned status;  // 0: no answer, the connection just closes
    // Spelled out rather than taken from the constants, so that a change of the text a client sees
    // fails here.
    std::string_view body;
  };
  const Case cases[] = {
      {http::error::header_limit, 431, "Request Header Fields Too Large\n"},
      {http::error::bad_target, 400, "400 Bad Request"},
      {http::error::bad_method, 400, "400 Bad Request"},
      {http::error::bad_field, 400, "400 Bad Request"},
      {http::error::bad_content_length, 400, "400 Bad Request"},
      {http::error::end_of_stream, 0, ""},
      {http::error::partial_message, 0, ""},
      {boost::asio::error::connection_reset, 0, ""},
      {boost::asio::error::operation_aborted, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ec.message());
    std::optional<Answer> answer = answerForHeaderError(c.ec);
    if (c.status == 0) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    // Must stop the test here, since the lines below dereference the optional.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->StatusCode, c.status);
    EXPECT_EQ(answer->Body, c.body);
  }
  // 431 is an error answer like the service's own failures.
  EXPECT_EQ(answerForHeaderError(http::error::header_limit)->Headers,
            errorAnswer(431, headerTooLargeText).Headers);
}

TEST(AnswerForTrailerError, TrailersTooLargeAreAHeadTooLargeAndOtherBodyErrorsNoAnswer) {
  // buffer_overflow counts only for trailers. A malformed chunk gets no answer, unlike a malformed
  // head with its 400: it is treated as a body that broke off.
  const std::pair<boost::beast::error_code, unsigned> cases[] = {
      {http::error::header_limit, 431},          {http::error::buffer_overflow, 431},
      {http::error::partial_message, 0},         {http::error::bad_chunk, 0},
      {boost::asio::error::connection_reset, 0},
  };
  for (const auto& [ec, status] : cases) {
    SCOPED_TRACE(ec.message());
    std::optional<Answer> answer = answerForTrailerError(ec);
    // Checks both directions, so the block below is skipped only for rows that expect no answer.
    ASSERT_EQ(answer.has_value(), status != 0);
    if (answer) {
      EXPECT_EQ(answer->StatusCode, 431u);
      EXPECT_EQ(answer->Body, errorAnswer(431, headerTooLargeText).Body);
    }
  }
}

TEST(JudgeFraming, OnlyChunkedLastIsATransferEncodingToServe) {
  struct Case {
    unsigned version;
    bool hasTransferEncoding;
    bool chunked;
    Framing expected;
  };
  // The coding is judged before the version, so HTTP/1.0 with gzip is refused rather than served
  // and closed. Without a Transfer-Encoding field, chunked is not looked at, which is why no row
  // pairs false with true.
  const Case cases[] = {
      {11, false, false, Framing::sound},  // Content-Length or no body
      {11, true, true, Framing::sound},
      {11, true, false, Framing::refuse},  // gzip, identity, "chunked, gzip", ...
      {10, false, false, Framing::sound},
      {10, true, true, Framing::closeAfter},
      {10, true, false, Framing::refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "HTTP/" << c.version << " transfer-encoding "
                                      << c.hasTransferEncoding << " chunked " << c.chunked);
    EXPECT_EQ(judgeFraming(c.version, c.hasTransferEncoding, c.chunked), c.expected);
  }
}

// Versions are written as Beast gives them, ten times the major number plus the minor: 11 is
// HTTP/1.1.
TEST(LacksRequiredHost, OnlyHttp11AndLaterNeedHost) {
  EXPECT_TRUE(lacksRequiredHost(11, false));
  EXPECT_FALSE(lacksRequiredHost(11, true));
  EXPECT_FALSE(lacksRequiredHost(10, false));
  EXPECT_FALSE(lacksRequiredHost(10, true));
}

// Each false row changes one argument of the first call. The whole field value is compared,
// ignoring case, so a list that merely contains the token does not match.
TEST(AwaitsContinue, Http11WithBodyStillToComeAndTheToken) {
  EXPECT_TRUE(awaitsContinue(11, false, "100-continue"));
  EXPECT_TRUE(awaitsContinue(11, false, "100-Continue"));
  EXPECT_FALSE(awaitsContinue(10, false, "100-continue"));
  EXPECT_FALSE(awaitsContinue(11, true, "100-continue"));
  EXPECT_FALSE(awaitsContinue(11, false, ""));
  EXPECT_FALSE(awaitsContinue(11, false, "100-continue, foo"));
}

struct RestCase {
  BodyState body;
  BodyRest expected;
};

TEST(RestOfBody, Table) {
  // The numbers are DeclaredLength and Seen, and their difference is what is weighed:
  // maxDrainBytes + 1001 declared with 1000 seen leaves one byte too many. The chunked row
  // declares 0, so restOfBody cannot bound it beforehand; afterDrainSlice does so as the bytes
  // come in.
  const RestCase cases[] = {
      {{true, false, false, 10, 10}, BodyRest::none},
      {{false, true, false, 10, 3}, BodyRest::none},
      {{false, false, true, 10, 0}, BodyRest::close},
      {{false, false, false, 10, 3}, BodyRest::drain},
      {{false, false, false, 0, 0}, BodyRest::drain},  // chunked: drained within the bound
      {{false, false, false, maxDrainBytes, 0}, BodyRest::drain},
      {{false, false, false, maxDrainBytes + 1, 0}, BodyRest::close},
      // what was read already does not count against the bound
      {{false, false, false, maxDrainBytes + 1000, 1000}, BodyRest::drain},
      {{false, false, false, maxDrainBytes + 1001, 1000}, BodyRest::close},
  };
  for (const RestCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "complete " << c.body.Complete << " broken " << c.body.Broken << " continue "
                 << c.body.AwaitsContinue << " declared " << c.body.DeclaredLength << " seen "
                 << c.body.Seen);
    EXPECT_EQ(restOfBody(c.body), c.expected);
  }
}

// The order of the checks matters where several hold: a failed read closes even if the body is
// complete, and a complete body is answered without closing even five bytes past the bound,
// because nothing is left to read. Exactly at the bound draining goes on; one byte more ends it.
TEST(AfterDrainSlice, StopsAtErrorsEndOrTheBound) {
  EXPECT_EQ(afterDrainSlice(true, false, 0), DrainStep::answerAndClose);
  EXPECT_EQ(afterDrainSlice(true, true, 0), DrainStep::answerAndClose);
  EXPECT_EQ(afterDrainSlice(false, true, maxDrainBytes + 5), DrainStep::answer);
  EXPECT_EQ(afterDrainSlice(false, false, maxDrainBytes), DrainStep::again);
  EXPECT_EQ(afterDrainSlice(false, false, maxDrainBytes + 1), DrainStep::answerAndClose);
}

}  // namespace
}  // namespace lumaro

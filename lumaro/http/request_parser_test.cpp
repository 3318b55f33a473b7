/*
 * Feeds request heads, written out as strings, to a fresh RequestParser and checks what it
 * reports: the facts gathered from a head, the length at which a single field is refused, and how
 * a body is handed over in slices. Each test goes through parse, which sets the limits before the
 * first put and clears the two errors that only ask for more input or more room, so an error left
 * in Parsed is a real refusal. The body test then drives the same parser on by hand, with a new
 * slice before each put.
 */
#include "lumaro/http/request_parser.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

namespace lumaro {
namespace {

namespace http = boost::beast::http;

// Puts head into a fresh parser, all at once; the parser and the error.
struct Parsed {
  RequestParser parser;
  boost::beast::error_code ec;
};

// Sets the same two limits as RequestReader::beginRequest, so the tests meet the parser as a
// connection does.
void parse(Parsed& parsed, const std::string& head) {
  parsed.parser.header_limit(limits::maxHeaderBytes);
  parsed.parser.body_limit(boost::none);
  parsed.parser.put(boost::asio::buffer(head), parsed.ec);
  if (parsed.ec == http::error::need_more || parsed.ec == http::error::need_buffer) {
    parsed.ec = {};
  }
}

TEST(RequestParser, KeepsTheFactsTheVerdictWeighs) {
  struct Case {
    const char* name;
    std::string head;
    unsigned version;
    bool keepAlive, hasHost, hasTransferEncoding, chunked;
    std::string contentLength, expect;
  };
  const Case cases[] = {
      {"a plain POST", "POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", 11, true,
       true, false, false, "5", ""},
      {"HTTP/1.0 closes unless asked", "POST /process HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 10,
       false, false, false, false, "0", ""},
      {"HTTP/1.0 asking to stay", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 10, true,
       false, false, false, "", ""},
      {"close on any Connection field",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", 11,
       false, true, false, false, "", ""},
      {"the first Expect", "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nExpect: x\r\n"
       "Content-Length: 3\r\n\r\n", 11, true, true, false, false, "3", "100-continue"},
      {"chunked", "POST / HTTP/1.1\r\nhost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 11, true,
       true, true, true, "", ""},
      {"another coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 11, true,
       true, true, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed;
    parse(parsed, c.head);
    // Even the gzip head must parse without error: refusing it is left to judgeFraming, which
    // works from the two coding facts.
    ASSERT_FALSE(parsed.ec) << parsed.ec.message();
    ASSERT_TRUE(parsed.parser.is_header_done());
    const HeadFacts facts = parsed.parser.facts();
    EXPECT_EQ(facts.Version, c.version);
    EXPECT_EQ(facts.KeepAlive, c.keepAlive);
    EXPECT_EQ(facts.HasHost, c.hasHost);
    EXPECT_EQ(facts.HasTransferEncoding, c.hasTransferEncoding);
    EXPECT_EQ(facts.Chunked, c.chunked);
    EXPECT_EQ(facts.ContentLength, c.contentLength);
    EXPECT_EQ(facts.Expect, c.expect);
  }
  Parsed get;
  parse(get, "GET /a/b?c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(get.parser.facts().Method, http::verb::get);
  EXPECT_EQ(get.parser.facts().Target, "/a/b?c");
  // A GET with neither Content-Length nor Transfer-Encoding has no body, so the message is
  // complete as soon as its head is.
  EXPECT_TRUE(get.parser.facts().BodyComplete);
}

// The bound of the field store that once held the fields, on name and value.
TEST(RequestParser, AFieldOfTheStoresBoundIsAHeadTooLarge) {
  const std::size_t bound = limits::maxRequestFieldBytes;
  struct Case {
    const char* name;
    std::string field;
    bool refused;
  };
  // Name and value are measured apart, not added up: "X-Big" with a value of bound - 1 bytes is
  // longer than the bound in all and still passes.
  const Case cases[] = {
      {"a value just below", "X-Big: " + std::string(bound - 1, 'v'), false},
      {"a value at the bound", "X-Big: " + std::string(bound, 'v'), true},
      {"a name just below", std::string(bound - 1, 'n') + ": v", false},
      {"a name at the bound", std::string(bound, 'n') + ": v", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed;
    parse(parsed, "GET / HTTP/1.1\r\nHost: x\r\n" + c.field + "\r\n\r\n");
    EXPECT_EQ(parsed.ec == http::error::header_limit, c.refused) << parsed.ec.message();
  }
}

// The body goes into the slice it is given, and asks for another once full.
TEST(RequestParser, PutsTheBodyIntoItsSlices) {
  Parsed parsed;
  parse(parsed, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  ASSERT_TRUE(parsed.parser.is_header_done());
  const std::string body = "0123456789";
  // Ten body bytes through four bytes of room come as 4, 4 and 2; after the last round sliceLeft
  // is 2, so only the filled part is appended.
  char slice[4];
  std::string got;
  std::size_t at = 0;
  while (!parsed.parser.is_done()) {
    parsed.parser.slice(slice, sizeof slice);
    boost::beast::error_code ec;
    // put returns how many bytes it took; the rest must be offered again in the next round.
    at += parsed.parser.put(boost::asio::buffer(body.data() + at, body.size() - at), ec);
    ASSERT_TRUE(!ec || ec == http::error::need_buffer) << ec.message();
    got.append(slice, sizeof slice - parsed.parser.sliceLeft());
  }
  EXPECT_EQ(got, body);
  Parsed none;
  parse(none, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_FALSE(none.parser.is_done()) << "no slice: the body waits in the buffer";
}

}  // namespace
}  // namespace lumaro

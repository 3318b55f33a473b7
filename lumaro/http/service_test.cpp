// End-to-end tests of the service in-process, against fake upstreams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "lumaro/answer.h"
#include "lumaro/convert/convert.h"
#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/http/server.h"
#include "lumaro/http/service_test_support.h"
#include "lumaro/memory_budget.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"

namespace lumaro {
namespace {

using testing::eventually;
using testing::expectErrorAnswer;
using testing::FakeUpstream;
using testing::gzipCompress;
using testing::HeaderList;
using testing::imgBody;
using testing::postOnce;
using testing::postRequest;
using testing::RawResponse;
using testing::SeenRequest;
using testing::startTestServer;
using testing::TestConnection;
using testing::UpstreamReply;

// Sets the parts of a well-formed answer and leaves UseRaw and Hang at their defaults; raw() is
// for answers whose exact bytes or broken framing matter.
UpstreamReply reply(int status, HeaderList headers, std::string body) {
  UpstreamReply r;
  r.StatusCode = status;
  r.Headers = std::move(headers);
  r.Body = std::move(body);
  return r;
}

// The upstream sends these bytes as they stand, so they may be broken HTTP or nothing at all. With
// hang it then stays silent on an open connection; without it the connection ends, which is how
// the cut-off bodies in the tests come to be noticed.
UpstreamReply raw(std::string bytes, bool hang = false) {
  UpstreamReply r;
  r.UseRaw = true;
  r.Raw = std::move(bytes);
  r.Hang = hang;
  return r;
}

// One fake upstream whose paths are scripted, plus the service.
class ServiceTest : public ::testing::Test {
 protected:
  // The handler captures this and reads replies_, and the service fetches from upstream_. Members
  // are built in the order of their declaration and destroyed in reverse, so the service goes
  // first, then the upstream, and the map last; another order could leave the handler reading a
  // map that is gone.
  ServiceTest()
      : upstream_([this](const SeenRequest& request) { return route(request); }),
        server_(startTestServer()) {}

  // Looks up the whole request target, query and escapes included, so a key must be spelled as it
  // goes over the wire. The map has no lock: a test fills an entry before it sends the request
  // that reads it. An unknown target gets a 404, which the service turns into its non-200 error,
  // so a misspelled key shows up as a failure.
  UpstreamReply route(const SeenRequest& request) {
    std::string path = request.Target;
    if (path.starts_with("/hop/")) {
      // /hop/N redirects to /hop/N-1; /hop/0 is the image.
      int left = std::atoi(path.c_str() + 5);
      // The number is thus the count of redirects before the image: /hop/2 goes to /hop/1, then to
      // /hop/0, three requests in all.
      if (left == 0) return reply(200, {{"Content-Type", "image/gif"}}, "GIF89a");
      return reply(302, {{"Location", "/hop/" + std::to_string(left - 1)}}, "moved");
    }
    auto found = replies_.find(path);
    if (found == replies_.end()) return reply(404, {}, "no such fixture");
    return found->second;
  }

  // Puts path into the URL unescaped, so a test can pass spaces and raw UTF-8. The result may be
  // empty, so callers check it before they look inside.
  std::optional<RawResponse> fetchThrough(const std::string& path) {
    return postOnce(server_->port(), "/process", imgBody(upstream_.url(path)));
  }

  // Keyed by request target. The table tests replace one entry between requests instead of using a
  // path for each case.
  std::map<std::string, UpstreamReply> replies_;
  FakeUpstream upstream_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(ServiceTest, RelaysTheBodyWithOnlyTheUpstreamContentType) {
  // The length is given because the NUL bytes would otherwise end the string early. The 18 bytes
  // are the 17 written here and the NUL that ends the literal; the Content-Length expected below
  // is this same number.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0binary\xff", 18);
  replies_["/a.png"] = reply(200,
                             {{"Content-Type", "image/png; q=1"},
                              {"ETag", "\"abc\""},
                              {"X-Upstream", "yes"},
                              {"Cache-Control", "max-age=60"}},
                             bytes);
  auto response = fetchThrough("/a.png");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->StatusCode, 200);
  EXPECT_EQ(response->Body, bytes);
  // Compares the whole list, order included: a header passed on from the upstream, or one added by
  // the service, such as Date, fails here.
  EXPECT_EQ(response->Headers,
            (HeaderList{{"Content-Type", "image/png; q=1"}, {"Content-Length", "18"}}));
}

// The answer carries a Content-Type even when the upstream sent none or an empty one. Its value is
// then empty rather than guessed from the body, as the "<html>" case shows. Of two values the
// first is taken.
TEST_F(ServiceTest, RelayContentTypeCases) {
  struct Case {
    const char* name;
    HeaderList upstreamHeaders;
    std::string body;
    std::string contentType;
  } cases[] = {
      {"no content type at all", {}, "some bytes", ""},
      {"empty body", {{"Content-Type", "image/jpeg"}}, "", "image/jpeg"},
      {"first of two values",
       {{"Content-Type", "image/webp"}, {"Content-Type", "text/plain"}},
       "x",
       "image/webp"},
      {"empty value", {{"Content-Type", ""}}, "<html>", ""},
  };
  for (const Case& c : cases) {
    replies_["/case"] = reply(200, c.upstreamHeaders, c.body);
    auto response = fetchThrough("/case");
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->StatusCode, 200) << c.name;
    // Where the expected value is empty, the comparison below says little about whether the header
    // was sent at all, so its presence is checked separately.
    EXPECT_TRUE(response->hasHeader("Content-Type")) << c.name;
    EXPECT_EQ(response->header("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(response->Body, c.body) << c.name;
  }
}

// The two error texts mark two stages. "Invalid request" means that the JSON was broken or img had
// the wrong type. A null, a missing img or a string that is no http URL with a host gets past that
// stage and fails as a fetch. The cases also fix that the key matches in any case, that the last
// of two img keys wins, and that text after the first JSON value is ignored.
TEST_F(ServiceTest, RequestBodiesThroughTheWire) {
  replies_["/ok"] = reply(200, {{"Content-Type", "image/gif"}}, "ok-bytes");
  replies_["/second"] = reply(200, {{"Content-Type", "image/gif"}}, "second-bytes");
  std::string ok = upstream_.url("/ok");
  struct Case {
    std::string body;
    int status;
    std::string body_or_message;  // relayed bytes for 200, else the error text
  } cases[] = {
      {"", 400, "Invalid request"},
      {"  \n ", 400, "Invalid request"},
      {"null", 400, "Failed to fetch image"},
      {R"({"img":null})", 400, "Failed to fetch image"},
      {R"({})", 400, "Failed to fetch image"},
      {R"({"IMG":")" + ok + R"("})", 200, "ok-bytes"},
      {R"({"other":[1,2],"iMg":")" + ok + R"(","x":{}})", 200, "ok-bytes"},
      {R"({"img":")" + ok + R"(","img":")" + upstream_.url("/second") + R"("})", 200,
       "second-bytes"},
      {imgBody(ok) + "this is not json {[", 200, "ok-bytes"},
      {R"({"img":42})", 400, "Invalid request"},
      {R"({"img":[")" + ok + R"("]})", 400, "Invalid request"},
      {R"([")" + ok + R"("])", 400, "Invalid request"},
      {R"(")" + ok + R"(")", 400, "Invalid request"},
      {R"({"img":")" + ok, 400, "Invalid request"},
      {imgBody("ftp://127.0.0.1/x"), 400, "Failed to fetch image"},
      {imgBody("file:///etc/passwd"), 400, "Failed to fetch image"},
      {imgBody("not a url"), 400, "Failed to fetch image"},
      {imgBody("http:///nohost"), 400, "Failed to fetch image"},
      {imgBody("/relative/path"), 400, "Failed to fetch image"},
      {imgBody("http:/one-slash"), 400, "Failed to fetch image"},
      {imgBody("//" + upstream_.address() + "/ok"), 400, "Failed to fetch image"},
  };
  for (const Case& c : cases) {
    auto response = postOnce(server_->port(), "/process", c.body);
    if (c.status == 200) {
      ASSERT_TRUE(response) << c.body;
      EXPECT_EQ(response->StatusCode, 200) << c.body;
      EXPECT_EQ(response->Body, c.body_or_message) << c.body;
    } else {
      SCOPED_TRACE(c.body);
      expectErrorAnswer(response, c.status, c.body_or_message);
    }
  }
}

TEST_F(ServiceTest, UrlIsSentPercentEncoded) {
  // The lookup in route() is exact, so both spellings of the escapes are entered and either one
  // finds the body.
  replies_["/a%20b/%C3%A9?q=1"] = reply(200, {}, "found");
  replies_["/a%20b/%c3%a9?q=1"] = reply(200, {}, "found");
  auto response = fetchThrough("/a b/\xc3\xa9?q=1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Body, "found");
  ASSERT_FALSE(upstream_.requests().empty());
  // Hex digits of the escapes may come in either case.
  std::string target = upstream_.requests().back().Target;
  // Raises the whole target, not just the escapes, which is why the expected text has "A", "B" and
  // "Q" in it. The cast to unsigned char is needed because toupper is undefined for negative
  // values other than EOF.
  for (char& c : target) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(target, "/A%20B/%C3%A9?Q=1");
}

// A URL that does not parse is never fetched, not even a prefix of it: a NUL
// escape in the JSON must not cut the URL short to one that parses.
TEST_F(ServiceTest, UrlsThatDoNotParseAreNeverFetched) {
  // The prefix answers with a 200, so a URL cut short at the NUL would be fetched with success and
  // give itself away.
  replies_["/a"] = reply(200, {}, "prefix fetched");
  const std::string base = upstream_.url("/a");
  // Raw strings keep the backslashes, so the escapes reach the service as JSON text and its own
  // decoder makes the control characters. The last three tails are percent escapes that are
  // incomplete or not hex.
  for (const std::string& escapedTail :
       {std::string(R"(\u0000b)"), std::string(R"(\u001f)"), std::string(R"(\u007f)"),
        std::string(R"(\r\nX: 1)"), std::string("%"), std::string("%2"), std::string("%zz")}) {
    SCOPED_TRACE(escapedTail);
    std::string body = R"({"img":")" + base + escapedTail + R"("})";
    expectErrorAnswer(postOnce(server_->port(), "/process", body), 400, fetchFailedText);
  }
  // The error text alone would not prove that nothing was sent, since a failed fetch gives the
  // same one.
  EXPECT_TRUE(upstream_.requests().empty());
  // A redirect target is held to the same rules.
  replies_["/bad-location"] = reply(302, {{"Location", "/a%"}}, "");
  expectErrorAnswer(fetchThrough("/bad-location"), 400, fetchFailedText);
  // The one request is for /bad-location itself; its target "/a%" was never asked for.
  EXPECT_EQ(upstream_.requests().size(), 1u);
}

// Which statuses pass is decideHop's, and its table's. These two are the
// answers that HTTP frames without a body, whatever their headers say.
TEST_F(ServiceTest, BodilessNon200AnswersAreNon200) {
  // Even 204, which is a success status, gets the non-200 answer.
  for (int status : {204, 304}) {
    replies_["/status"] = reply(status, {{"Content-Type", "image/png"}}, "");
    SCOPED_TRACE(status);
    expectErrorAnswer(fetchThrough("/status"), 400, non200Text);
  }
}

TEST_F(ServiceTest, Non200BodyIsNotDownloaded) {
  // The upstream promises a large body and then goes silent: the answer must
  // come without waiting for it.
  replies_["/big404"] =
      raw("HTTP/1.1 404 Not Found\r\nContent-Length: 100000000\r\n\r\nstart", true);
  expectErrorAnswer(fetchThrough("/big404"), 400, non200Text);
}

// Once a 200 and its headers are in, a failure is a 500 with the read error, not the 400 of a
// failed fetch. In the first case 10 of 100 bytes arrive; in the second the chunk size "10" is hex
// for 16, and 3 bytes follow. A gzip stream that breaks off or does not decode counts as a failed
// read too.
TEST_F(ServiceTest, ReadFailuresAfterA200) {
  // Half of a valid stream starts out well and lacks its end, so the fault shows only after
  // decoding has begun.
  std::string packed = gzipCompress(std::string(5000, 'a'));
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"shorter than Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100\r\n\r\nonly ten b"},
      {"chunked body broken off",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc"},
      {"gzip cut short",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed.substr(0, packed.size() / 2)},
      {"not gzip at all",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nplaintext"},
  };
  for (const Case& c : cases) {
    replies_["/broken"] = raw(c.raw);
    SCOPED_TRACE(c.name);
    expectErrorAnswer(fetchThrough("/broken"), 500, readFailedText);
  }
}

// The counterpart of ReadFailuresAfterA200: whatever goes wrong before the headers are complete is
// a 400 with the fetch error.
TEST_F(ServiceTest, FailuresBeforeTheFinalHeaders) {
  // A port that was open a moment ago and is closed now refuses connections.
  std::string closedUrl;
  {
    FakeUpstream gone([](const SeenRequest&) { return UpstreamReply{}; });
    closedUrl = gone.url("/x");
  }
  replies_["/garbage"] = raw("this is not HTTP\r\n\r\n");
  replies_["/closed"] = raw("");
  // The status line already says 200, yet the headers never end, so this is still a failed fetch
  // and not a failed read.
  replies_["/half-headers"] = raw("HTTP/1.1 200 OK\r\nContent-Type: ima");
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"connection refused", closedUrl},
      {"garbage answer", upstream_.url("/garbage")},
      {"closed without answer", upstream_.url("/closed")},
      {"headers cut short", upstream_.url("/half-headers")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectErrorAnswer(postOnce(server_->port(), "/process", imgBody(c.url)), 400, fetchFailedText);
  }
}

// /hop/9 takes nine redirects and ten requests to reach the image. /hop/10 needs a tenth redirect,
// which is not followed.
TEST_F(ServiceTest, NineRedirectsAreFollowedTheTenthFails) {
  auto nine = fetchThrough("/hop/9");
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->StatusCode, 200);
  EXPECT_EQ(nine->Body, "GIF89a");
  EXPECT_EQ(nine->header("Content-Type"), "image/gif");
  expectErrorAnswer(fetchThrough("/hop/10"), 400, fetchFailedText);
}

// Control characters as an upstream sends them inside the Content-Type
// line: curl hands them on, and the relay would copy them into the answer
// head (a bare CR there lets the client read an injected Set-Cookie). NUL
// curl refuses by itself; the answer is the same.
TEST_F(ServiceTest, ControlCharacterInContentTypeFailsTheFetch) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, since one value holds a NUL; its length of 11 is 9 for
    // "image/png", 1 for the NUL and 1 for the "x".
    std::string value;
  } cases[] = {
      {"bare CR", "text/html\rSet-Cookie: injected=1"},
      {"VT", "image/\x0bpng"},
      {"DEL", "image/png\x7f"},
      {"NUL", std::string("image/png\0x", 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The head is written by hand so that the control character goes out exactly as given.
    replies_["/dirty"] =
        raw("HTTP/1.1 200 OK\r\nContent-Type: " + c.value + "\r\nContent-Length: 2\r\n\r\nhi");
    expectErrorAnswer(fetchThrough("/dirty"), 400, fetchFailedText);
  }
}

// Gzip is decoded whatever the case of its name. Deflate and brotli bodies pass through still
// encoded, and the answer does not name their encoding, since Content-Encoding is dropped in each
// case.
TEST_F(ServiceTest, GzipIsUndoneAndOtherEncodingsArriveAsSent) {
  std::string original(30000, 'x');
  replies_["/gz"] = reply(200, {{"Content-Type", "image/bmp"}, {"Content-Encoding", "gzip"}},
                          gzipCompress(original));
  replies_["/gz-upper"] = reply(200, {{"Content-Encoding", "GZIP"}}, gzipCompress("abc"));
  // No bytes at all is not a gzip stream, but it must give an empty 200 and not the read error.
  replies_["/gz-empty"] = reply(200, {{"Content-Encoding", "gzip"}}, "");
  replies_["/deflate"] = reply(200, {{"Content-Encoding", "deflate"}}, "\x78\x9c raw deflate");
  replies_["/br"] = reply(200, {{"Content-Encoding", "br"}}, "\x0b\x02\x80 raw brotli");
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/gz", original},
      {"/gz-upper", "abc"},
      {"/gz-empty", ""},
      {"/deflate", "\x78\x9c raw deflate"},
      {"/br", "\x0b\x02\x80 raw brotli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = fetchThrough(c.path);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode, 200);
    EXPECT_EQ(response->Body, c.body);
    EXPECT_FALSE(response->hasHeader("Content-Encoding"));
  }
  // The upstream is offered gzip alone, which is the one encoding that the service undoes.
  for (const SeenRequest& seen : upstream_.requests()) {
    EXPECT_EQ(seen.Method, "GET");
    EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
  }
}

// The bytes decide, not the Content-Type: an upper-case "WEBP" near the start sends the body to
// the decoder, which fails on this HTML. A marker that begins at byte 29, or one in lower case,
// leaves the body to be relayed unchanged.
TEST_F(ServiceTest, WebpMarkerIsNeverRelayed) {
  std::string text = "<html>WEBP images are great and more text follows here</html>";
  replies_["/text"] = reply(200, {{"Content-Type", "text/html"}}, text);
  std::string late = std::string(29, '.') + "WEBP";  // marker begins at byte 29
  replies_["/late"] = reply(200, {{"Content-Type", "text/plain"}}, late);
  replies_["/lower"] = reply(200, {{"Content-Type", "text/plain"}}, "RIFF....webp");
  expectErrorAnswer(fetchThrough("/text"), 500, decodeFailedText);
  for (const auto& [path, body] :
       {std::pair<const char*, std::string>{"/late", late}, {"/lower", "RIFF....webp"}}) {
    auto response = fetchThrough(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->StatusCode, 200) << path;
    EXPECT_EQ(response->Body, body) << path;
  }
}

// The cases share one connection, so each answer, errors and redirects included, must leave it
// open and in step for the next request. The host in an absolute target plays no part in the
// routing.
TEST_F(ServiceTest, Routing) {
  TestConnection connection(server_->port());
  struct Case {
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"/process/", 404, ""},
      {"/", 404, ""},
      {"/processx", 404, ""},
      {"//process", 307, "/process"},
      {"//process?a=1", 307, "/process?a=1"},
      {"/x/../process", 307, "/process"},
      {"/process?a=1", 400, ""},  // served: the empty body is an invalid request
      {"http://elsewhere/process", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The declared length of 0 makes the next request begin right after the blank line, and gives
    // the served cases an empty body to refuse.
    ASSERT_TRUE(connection.send(std::string("POST ") + c.target +
                                " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    auto response = connection.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode, c.status);
    if (c.status == 404) expectErrorAnswer(response, 404, notFoundText);
    if (c.status == 400) expectErrorAnswer(response, 400, invalidRequestText);
    if (c.status == 307) {
      EXPECT_EQ(response->header("Location"), c.location);
    }
  }
}

TEST_F(ServiceTest, KeepAlivePipeliningAndHead) {
  replies_["/a"] = reply(200, {{"Content-Type", "image/a"}}, "first");
  replies_["/b"] = reply(200, {{"Content-Type", "image/b"}}, "second");
  TestConnection connection(server_->port());
  // Two requests in one write, then a HEAD: answered in order on one connection.
  ASSERT_TRUE(connection.send(postRequest("/process", imgBody(upstream_.url("/a"))) +
                              postRequest("/process", imgBody(upstream_.url("/b"))) +
                              "HEAD /process HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = connection.read();
  auto second = connection.read();
  // The argument tells the reader that no body follows. Without it the reader would wait for the
  // 16 bytes that Content-Length announces.
  auto head = connection.read(true);
  ASSERT_TRUE(first && second && head);
  EXPECT_EQ(first->Body, "first");
  EXPECT_EQ(second->Body, "second");
  // HEAD is routed like POST, and without a body it gets the answer to an empty one.
  EXPECT_EQ(head->StatusCode, 400);
  EXPECT_EQ(head->header("Content-Length"), "16");  // "Invalid request\n", not sent
  // Nothing of the HEAD body may arrive: the next answer must parse cleanly.
  ASSERT_TRUE(connection.send(postRequest("/process", imgBody(upstream_.url("/a")))));
  auto after = connection.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Body, "first");
}

// Requests already whole in the read buffer are parsed from it at once,
// heads and bodies alike; a run of them in one write, framed both ways and
// ended by a malformed one, is answered in order, and the malformed one
// ends the connection after its answer.
TEST_F(ServiceTest, ManyRequestsInOneWriteAreAnsweredInOrder) {
  for (int i = 0; i < 40; ++i) {
    replies_["/n" + std::to_string(i)] =
        reply(200, {{"Content-Type", "image/x"}}, "body " + std::to_string(i));
  }
  std::string requests;
  for (int i = 0; i < 40; ++i) {
    const std::string body = imgBody(upstream_.url("/n" + std::to_string(i)));
    if (i % 2 == 0) {
      requests += postRequest("/process", body);
    } else {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      requests += "POST /process HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  std::string(size) + body + "\r\n0\r\n\r\n";
    }
  }
  requests += "POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n";
  TestConnection connection(server_->port());
  ASSERT_TRUE(connection.send(requests));
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    auto answer = connection.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->StatusCode, 200);
    EXPECT_EQ(answer->Body, "body " + std::to_string(i));
  }
  auto refused = connection.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->StatusCode, 400);
  EXPECT_TRUE(connection.closedByPeer());
}

// Three framings on one connection: a chunked body, an Expect header with nothing to wait for, and
// an Expect header whose body is held back until the interim answer has come.
TEST_F(ServiceTest, ChunkedBodyAndExpectContinue) {
  replies_["/a"] = reply(200, {{"Content-Type", "image/a"}}, "bytes");
  std::string body = imgBody(upstream_.url("/a"));
  TestConnection connection(server_->port());
  std::string chunked = "POST /process HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Pieces of 7 bytes split the JSON in the middle of names and of the URL, so the parser has to
  // carry on across chunks.
  for (std::size_t at = 0; at < body.size(); at += 7) {
    std::string piece = body.substr(at, 7);
    char size[16];
    // Chunk sizes are hex. The last piece may be shorter than 7, so its real size is written.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  // The chunk of size zero and the empty line after it end the body.
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(connection.send(chunked));
  auto response = connection.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Body, "bytes");

  ASSERT_TRUE(connection.send(postRequest("/process", "", "Expect: 100-continue\r\n").substr(0)));
  // The request above has Content-Length 0, so no interim answer is due.
  auto empty = connection.read();
  ASSERT_TRUE(empty);
  // An interim answer sent by mistake would be read here as a 100 in place of the 400.
  EXPECT_EQ(empty->StatusCode, 400);

  std::string head =
      "POST /process HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_TRUE(connection.send(head));
  // The body has not been sent yet, so a service that waited for it before answering 100 would get
  // stuck here.
  auto interim = connection.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->StatusCode, 100);
  ASSERT_TRUE(connection.send(body));
  auto final = connection.read();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->Body, "bytes");
}

TEST_F(ServiceTest, UnreadBodyRestIsDrainedOrTheConnectionClosed) {
  replies_["/a"] = reply(200, {{"Content-Type", "image/a"}}, "bytes");
  std::string body = imgBody(upstream_.url("/a"));
  {
    // A small rest is read and dropped; the connection carries on.
    TestConnection connection(server_->port());
    // The declared length covers the 5000 spaces and "tail" as well, but the service answers once
    // the JSON value is complete. If it did not drop the rest, those bytes would be taken for the
    // start of the next request.
    ASSERT_TRUE(connection.send(postRequest("/process", body + std::string(5000, ' ') + "tail")));
    auto response = connection.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Body, "bytes");
    ASSERT_TRUE(connection.send(postRequest("/process", body)));
    auto next = connection.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Body, "bytes");
  }
  {
    // A huge declared rest is never read: the answer comes at once, and the
    // connection closes after it.
    TestConnection connection(server_->port());
    // Of the declared 1000000000 bytes just the JSON is sent, so an answer that waited for the
    // rest would never come.
    ASSERT_TRUE(connection.send(
        "POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n" + body));
    auto response = connection.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Body, "bytes");
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(connection.closedByPeer());
  }
}

// HTTP/1.1 requires Host; a request without one is refused and the
// connection closed. HTTP/1.0 needs none and is served as before.
TEST_F(ServiceTest, Http11WithoutHostIsRefused) {
  replies_["/a"] = reply(200, {{"Content-Type", "image/a"}}, "bytes");
  const std::string body = imgBody(upstream_.url("/a"));
  // Ends with the blank line, so a request line followed by this is a complete head without a
  // Host.
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST /process HTTP/1.1\r\n" + length + body, 400, "400 Bad Request"},
      // refused before routing
      {"GET /process/ HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"POST /process HTTP/1.0\r\n" + length + body, 200, "bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    // Each case needs a connection of its own, because a refusal closes the one it came on.
    TestConnection connection(server_->port());
    ASSERT_TRUE(connection.send(c.request));
    auto response = connection.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->StatusCode, c.status);
    EXPECT_EQ(response->Body, c.body);
    if (c.status == 400) {
      EXPECT_EQ(response->header("Connection"), "close");
      EXPECT_TRUE(connection.closedByPeer());
    }
  }
  // The first case carried a body that could have been fetched, so this shows that the refusal
  // comes before the fetch.
  EXPECT_EQ(upstream_.requests().size(), 1u) << "only the HTTP/1.0 request fetches";
}

// The bound on draining counts the body still unread, not all that was
// declared: a large body whose JSON took most of it keeps its connection.
TEST_F(ServiceTest, DrainBoundCountsOnlyTheUnreadRest) {
  replies_["/a"] = reply(200, {{"Content-Type", "image/a"}}, "bytes");
  // The JSON is a little over 200 KiB and the spaces are 100 KiB, so the request declares more
  // than 300 KiB, above the bound of 256 KiB. Once the JSON is read, no more than 100 KiB is left
  // to drain, which is below it.
  const std::string value =
      R"({"pad":")" + std::string(200 * 1024, 'x') + R"(","img":")" + upstream_.url("/a") + R"("})";
  const std::string rest(100 * 1024, ' ');
  ASSERT_GT(value.size() + rest.size(), std::size_t{256 * 1024})
      << "declared must exceed the bound";
  TestConnection connection(server_->port());
  ASSERT_TRUE(connection.send(postRequest("/process", value + rest)));
  auto response = connection.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Body, "bytes");
  // This, with the second request on the same connection, shows that the rest was drained.
  EXPECT_NE(response->header("Connection"), "close");
  ASSERT_TRUE(connection.send(postRequest("/process", imgBody(upstream_.url("/a")))));
  auto next = connection.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, "bytes");
}

TEST_F(ServiceTest, SilentUpstreamHoldsUpNobodyElse) {
  replies_["/silent"] = raw("", true);
  replies_["/a"] = reply(200, {{"Content-Type", "image/a"}}, "bytes");
  // Keeps the connections alive while the other requests run; a client that went away would no
  // longer be waiting for its answer.
  std::vector<std::unique_ptr<TestConnection>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<TestConnection>(server_->port()));
    ASSERT_TRUE(waiting.back()->send(postRequest("/process", imgBody(upstream_.url("/silent")))));
  }
  // These run one after another, so a single one held up by the silent fetches would stall the
  // test.
  for (int i = 0; i < 5; ++i) {
    auto response = fetchThrough("/a");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Body, "bytes");
  }
  // The server is stopped with those twenty fetches still open.
}

TEST_F(ServiceTest, MalformedAndAbandonedRequestsLeaveTheServerServing) {
  replies_["/a"] = reply(200, {{"Content-Type", "image/a"}}, "bytes");
  // Heads and bodies that break off, and framing that cannot be right: a negative length, a chunk
  // size that is not hex, and two lengths that disagree.
  const char* abandoned[] = {
      "POST /process HTTP/1.1\r\nHost: x\r\nContent-Le",
      "POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"img\":",
      "POST /process HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"im",
      "GARBAGE\r\n\r\n",
      "POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "POST /process HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
  };
  for (const char* bytes : abandoned) {
    TestConnection connection(server_->port());
    ASSERT_TRUE(connection.send(bytes));
    // Closes the sending half alone: the server learns that nothing more will come, while an
    // answer can still be read. The loop then runs until the server closes its side.
    connection.shutdownWrite();
    // Whatever the answer, the server must end this connection by itself.
    while (connection.read()) {
    }
  }
  // These must get an answer, not just an end. The last one has a header of 2 << 20 bytes, 2 MiB,
  // which is too large and gives 431 rather than 400.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /process HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    TestConnection connection(server_->port());
    // The result is not asserted, since the server may refuse and close before it has taken in the
    // whole 2 MiB.
    connection.send(c.request);
    auto response = connection.read();
    ASSERT_TRUE(response) << c.status;
    EXPECT_EQ(response->StatusCode, c.status);
  }
  // The point of the test: after all of these a plain request is still served.
  auto response = fetchThrough("/a");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Body, "bytes");
}

// Sets environment variables for one scope, restoring them afterwards.
class EnvGuard {
 public:
  // Clears all eight proxy variables before it sets the given ones, so the environment of the test
  // run cannot sway a case. Names in vars must be among these eight, because the destructor clears
  // no others.
  explicit EnvGuard(std::map<std::string, std::string> vars) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      // The value is copied before unsetenv, after which the pointer from getenv may no longer
      // hold.
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Clears first and then restores, so a variable that was not set before is unset again and not
  // left empty.
  ~EnvGuard() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Holds just the variables that were set on entry; one that was set but empty is kept as an
  // empty string.
  std::map<std::string, std::string> saved_;
};

TEST(ProxyTest, ProxyVariablesDecideTheRoute) {
  // Two fake proxies that answer every request themselves, and a direct upstream.
  auto proxyReply = [](std::string tag) {
    // The tag is captured by value because the handler outlives the call that makes it. A CONNECT
    // is refused, so an https fetch fails at the tunnel and no TLS server is needed.
    return [tag](const SeenRequest& request) {
      if (request.Method == "CONNECT") return reply(403, {}, "");
      return reply(200, {{"Content-Type", "text/plain"}}, tag);
    };
  };
  FakeUpstream proxyA(proxyReply("via-a"));
  FakeUpstream proxyB(proxyReply("via-b"));
  FakeUpstream direct([](const SeenRequest&) { return reply(200, {}, "direct"); });
  std::string a = "http://" + proxyA.address();
  std::string b = "http://" + proxyB.address();

  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string url;
    std::string expectedBody;  // empty: a failed fetch
  } cases[] = {
      {"upper-case http proxy", {{"HTTP_PROXY", a}}, "http://images.example/cat.png", "via-a"},
      {"lower-case http proxy", {{"http_proxy", b}}, "http://images.example/cat.png", "via-b"},
      {"upper-case wins",
       {{"HTTP_PROXY", a}, {"http_proxy", b}},
       "http://images.example/c",
       "via-a"},
      {"ALL_PROXY ignored", {{"ALL_PROXY", a}, {"all_proxy", a}}, direct.url("/x"), "direct"},
      {"https proxy not for http", {{"HTTPS_PROXY", a}}, direct.url("/x"), "direct"},
      {"NO_PROXY bypasses",
       {{"HTTP_PROXY", a}, {"NO_PROXY", "127.0.0.1"}},
       direct.url("/x"),
       "direct"},
      {"no_proxy bypasses",
       {{"HTTP_PROXY", a}, {"no_proxy", "127.0.0.1"}},
       direct.url("/x"),
       "direct"},
      {"https through its proxy",
       {{"HTTPS_PROXY", b}, {"HTTP_PROXY", a}},
       "https://secure.example/x",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Proxies are read once, when a server starts. The guard must therefore come before the
    // server, and each case needs a server of its own; at the end of the round the server goes
    // first and the environment is restored after it.
    EnvGuard env(c.vars);
    auto server = startTestServer();
    ASSERT_TRUE(server);
    auto response = postOnce(server->port(), "/process", imgBody(c.url));
    if (c.expectedBody.empty()) {
      expectErrorAnswer(response, 400, fetchFailedText);
    } else {
      ASSERT_TRUE(response);
      EXPECT_EQ(response->StatusCode, 200);
      EXPECT_EQ(response->Body, c.expectedBody);
    }
  }
  // What the proxies saw: absolute targets for http, a tunnel for https.
  std::vector<std::string> targetsA, targetsB;
  for (const auto& seen : proxyA.requests()) targetsA.push_back(seen.Method + " " + seen.Target);
  for (const auto& seen : proxyB.requests()) targetsB.push_back(seen.Method + " " + seen.Target);
  // The lists are exact and in the order of the cases, so they also prove the negative ones:
  // neither ALL_PROXY nor a bypassed request left a trace at a proxy.
  EXPECT_EQ(targetsA, (std::vector<std::string>{"GET http://images.example/cat.png",
                                                "GET http://images.example/c"}));
  // The https case appears as a CONNECT with the default port 443 filled in, and with nothing
  // after it, since the tunnel was refused.
  EXPECT_EQ(targetsB, (std::vector<std::string>{"GET http://images.example/cat.png",
                                                "CONNECT secure.example:443"}));
}

// A tiny lossless picture for the budget tests; its peak cost is known.
std::string smallLosslessWebp() {
  // Callers check that the result is not empty before they measure or serve it.
  return testing::encodeWithCwebp(testing::makePhotoLike(32, 32, false), {"-lossless"});
}

// The test keeps its own reference to the budget, so it can watch the amounts in use and waiting
// while the server runs. Two I/O threads are enough here, and two conversion threads serve each
// size of work.
std::unique_ptr<RunningServer> startServerWithBudget(std::shared_ptr<MemoryBudget> budget) {
  ServerOptions options{2, 2};
  options.Budget = std::move(budget);
  return startTestServer(options);
}

// The upstream called the picture image/webp, so the type and the 8 signature bytes together show
// that it was converted. A failed ASSERT leaves just this helper; the calling test goes on.
void expectPngAnswer(const std::optional<RawResponse>& response) {
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->StatusCode, 200);
  EXPECT_EQ(response->header("Content-Type"), "image/png");
  EXPECT_EQ(response->Body.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST(ConversionBudgetServiceTest, ConversionsWaitForRoomThenAnswerAsUsual) {
  const std::string webp = smallLosslessWebp();
  ASSERT_FALSE(webp.empty());
  const std::uint64_t peak = conversionPeakBytes(webp);
  ASSERT_GT(peak, 0u);
  FakeUpstream upstream([&webp](const SeenRequest&) {
    return reply(200, {{"Content-Type", "image/webp"}}, webp);
  });
  // Room for exactly one such conversion, charged its peak on top of its body.
  const std::uint64_t room = peak + webp.size();
  auto budget = std::make_shared<MemoryBudget>(room);
  ASSERT_EQ(budget->capacity(), room);
  auto server = startServerWithBudget(budget);
  ASSERT_TRUE(server);

  // Something else holds all of it, as a large conversion in progress would.
  MemoryLease held;
  budget->run(room, [&held](MemoryLease lease) { held = std::move(lease); });
  constexpr std::size_t clients = 3;
  std::vector<std::unique_ptr<TestConnection>> connections;
  for (std::size_t i = 0; i < clients; ++i) {
    connections.push_back(std::make_unique<TestConnection>(server->port()));
    ASSERT_TRUE(
        connections.back()->send(postRequest("/process", imgBody(upstream.url("/p.webp")))));
  }
  ASSERT_TRUE(eventually([&] { return budget->waiting() == clients; }))
      << "waiting: " << budget->waiting();
  EXPECT_EQ(budget->inUse(), room);

  held = MemoryLease();
  for (auto& connection : connections) expectPngAnswer(connection->read());
  // Each conversion gives its share back when its task ends.
  EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; })) << budget->inUse();
  EXPECT_EQ(budget->waiting(), 0u);
}

// Charged less than its peak, it would run beside the rest on memory that
// nobody counted: what OOM-kills the process in a small container.
TEST(ConversionBudgetServiceTest, APictureLargerThanTheBudgetIsRefusedAtOnce) {
  const std::string webp = smallLosslessWebp();
  ASSERT_FALSE(webp.empty());
  FakeUpstream upstream([&webp](const SeenRequest&) {
    return reply(200, {{"Content-Type", "image/webp"}}, webp);
  });
  // Room for the download, which is charged too, but not for the conversion.
  auto budget = std::make_shared<MemoryBudget>(webp.size());
  ASSERT_LT(webp.size(), conversionPeakBytes(webp));
  auto server = startServerWithBudget(budget);
  ASSERT_TRUE(server);
  for (int i = 0; i < 3; ++i) {
    auto answer = postOnce(server->port(), "/process", imgBody(upstream.url("/p.webp")));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->StatusCode, 500);
    EXPECT_EQ(answer->Body, std::string(decodeFailedText) + "\n");
    EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; }));
  }
}

// A reset falls under the same rule as an orderly close: 400 before the headers, 500 once a 200
// has begun. In the second case 50000 of 100000 bytes are sent before it.
TEST_F(ServiceTest, UpstreamResetsBeforeHeadersAndMidBody) {
  UpstreamReply early = raw("");
  early.Reset = true;
  UpstreamReply midBody =
      raw("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n" +
          std::string(50000, 'm'));
  midBody.Reset = true;
  replies_["/reset-early"] = early;
  replies_["/reset-mid-body"] = midBody;
  expectErrorAnswer(fetchThrough("/reset-early"), 400, fetchFailedText);
  expectErrorAnswer(fetchThrough("/reset-mid-body"), 500, readFailedText);
}

TEST_F(ServiceTest, ClientsThatLeaveMidAnswerHarmNobody) {
  // 8 << 20 is 8 MiB, far more than one read of the client below takes, so the service still has
  // most of it to send when the client goes.
  replies_["/big"] = reply(200, {{"Content-Type", "image/x-big"}}, std::string(8 << 20, 'b'));
  replies_["/a"] = reply(200, {{"Content-Type", "image/a"}}, "bytes");
  for (int i = 0; i < 5; ++i) {
    // A plain socket gives control over how much is read and when it is closed, which the test
    // needs in order to leave partway.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = postRequest("/process", imgBody(upstream_.url("/big")));
    // MSG_NOSIGNAL makes a send on a broken connection return an error; without it SIGPIPE could
    // end the whole test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The first bytes of the answer, then gone: the rest of the 8 MiB has
    // nowhere to go.
    char head[4096];
    // Blocks until the answer has begun, so that the close falls in the middle of it and not
    // during the fetch.
    EXPECT_GT(::recv(fd, head, sizeof head, 0), 0);
    ::close(fd);
  }
  // An ordinary request after the five departures shows that the service still answers.
  auto response = fetchThrough("/a");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Body, "bytes");
}

// An I/O thread outlives a handler that throws: the handlers after it run.
TEST(RunCatching, AThrowingHandlerDoesNotEndTheThread) {
  boost::asio::io_context ioc;
  std::vector<int> ran;
  // Nothing runs at this point; the handlers are queued and later run in order on this thread, so
  // ran needs no lock.
  boost::asio::post(ioc, [&] { ran.push_back(1); });
  // The exception leaves run() after this handler has been taken off the queue, so calling run()
  // again goes on with the next one and does not repeat it.
  boost::asio::post(ioc, [] { throw std::bad_alloc(); });
  boost::asio::post(ioc, [&] { ran.push_back(3); });
  // Returns because no work guard holds ioc open: the loop ends with the first run() that finishes
  // without an exception.
  ASSERT_NO_THROW(runCatching(ioc));
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace lumaro

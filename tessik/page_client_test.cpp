#include "tessik/page_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "tessik/listing_service/http_server.h"
#include "tessik/listing_service/listing_service.h"

namespace tessik {
namespace {

using listing::AfterReply;
using listing::formatReply;
using listing::gzipCompress;
using listing::HttpReply;
using listing::HttpRequest;
using listing::HttpServer;
using std::chrono::milliseconds;
// The path part of listingUrl. Redirect tests also compare request targets with it to tell the
// first request from the ones that follow.
constexpr const char* pagePath = "/primelistweb/page/prime/liste_online_en.php";

// A local server whose answers come from a test's function, and which keeps
// every request it saw.
class ScriptedServer {
 public:
  // The handler stores the request before it computes the answer, so once a client has its reply
  // the request is already in the list. It captures this, which ties the server to this object's
  // address.
  explicit ScriptedServer(std::function<HttpReply(const HttpRequest&)> answer)
      : answer_(std::move(answer)) {
    auto started = HttpServer::start([this](const HttpRequest& request) {
      {
        // The inner scope releases the lock before answer_ runs, so a slow answer does not block
        // requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      return answer_(request);
    });
    EXPECT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }

  std::string url(const std::string& path = pagePath) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // Returns a copy made under the lock, so a test can go through it while the server is still
  // running.
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return server_->connectionsAccepted(); }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::function<HttpReply(const HttpRequest&)> answer_;
  // Mutable because requests() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  // Declared last and so destroyed first, while the answer function, mutex and list its handler
  // uses still exist.
  std::unique_ptr<HttpServer> server_;
};

// headers is taken by value because Content-Type is appended to it.
HttpReply ok(std::string_view body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "text/html");
  return {formatReply(200, "OK", headers, body)};
}

// Records the bodies handed to the parser and answers with a fixed page.
struct RecordingParser {
  // Owned copies: the view given to the parser points into an answer that is local to
  // fetchPrimesPage.
  std::vector<std::string> bodies;
  Result<PrimePage> result = PrimePage{{"2", "3"}, 4};
};

struct Fixture {
  RecordingParser parser;
  std::unique_ptr<PageClient> client;

  explicit Fixture(ClientSettings settings) {
    settings.Parse = [this](std::string_view body) {
      parser.bodies.emplace_back(body);
      return parser.result;
    };
    auto created = PageClient::create(std::move(settings));
    EXPECT_TRUE(created) << created.error().message();
    client = std::move(*created);
  }
  static Fixture at(const std::string& url) {
    ClientSettings settings;
    settings.Url = url;
    return Fixture(std::move(settings));
  }
};

int countHeaders(const HttpRequest& request, std::string_view name) {
  int count = 0;
  for (const auto& [key, value] : request.Headers) {
    if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) ++count;
  }
  return count;
}

std::string errorOf(const Result<PrimePage>& result) {
  return result ? "(no error)" : result.error().message();
}

// Checks that error opens with our own context and goes on to name a cause.
// The cause's words are libcurl's or zlib's and change between versions, so
// only its presence is checked.
void expectContextAndACause(const std::string& error, const std::string& context,
                            const char* name) {
  // substr stops at the end of a short string, so an error shorter than the context fails the
  // comparison instead of throwing.
  EXPECT_EQ(error.substr(0, context.size()), context) << name << ": " << error;
  EXPECT_GT(error.size(), context.size()) << name << ": the cause is named";
}

TEST(FetchPrimesPage, PostsTheFormExactly) {
  struct Case {
    std::int64_t start;
    std::string body;
  };
  const Case cases[] = {
      {0, "numberInput=0&primePageInput=600"},
      {997, "numberInput=997&primePageInput=600"},
      {-5, "numberInput=-5&primePageInput=600"},
      {9223372036854775807, "numberInput=9223372036854775807&primePageInput=600"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([](const HttpRequest&) { return ok("<html></html>"); });
    Fixture f = Fixture::at(server.url());
    const auto page = f.client->fetchPrimesPage(c.start);
    ASSERT_TRUE(page) << page.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& r = requests[0];
    SCOPED_TRACE(r.Head);
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, pagePath);
    EXPECT_EQ(r.Version, "HTTP/1.1");
    EXPECT_EQ(r.Body, c.body);
    ASSERT_NE(r.header("Content-Length"), nullptr);
    EXPECT_EQ(*r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(countHeaders(r, "Content-Type"), 1);
    EXPECT_EQ(*r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(countHeaders(r, "User-Agent"), 1);
    EXPECT_EQ(*r.header("User-Agent"), "Tessik/1.0");
    EXPECT_EQ(countHeaders(r, "Accept-Encoding"), 1);
    EXPECT_EQ(*r.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(*r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    for (const char* absent : {"Expect", "Transfer-Encoding", "Cookie", "Referer"}) {
      EXPECT_EQ(r.header(absent), nullptr) << absent;
    }
  }
}

TEST(FetchPrimesPage, HandsTheBodyToTheParserAndReturnsItsResult) {
  const std::string page = "<table><form><table><td>2</td></table></form></table>";
  ScriptedServer server([&](const HttpRequest&) { return ok(page); });
  Fixture f = Fixture::at(server.url());

  const auto parsed = f.client->fetchPrimesPage(0);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Primes, (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(parsed->NextCurrent, 4);

  f.parser.result = Error("no primes found in HTML response");
  EXPECT_EQ(errorOf(f.client->fetchPrimesPage(0)), "no primes found in HTML response");
  EXPECT_EQ(f.parser.bodies, (std::vector<std::string>{page, page}));
}

TEST(FetchPrimesPage, EmptyBodyReachesTheRealParser) {
  ScriptedServer server([](const HttpRequest&) { return ok(""); });
  ClientSettings settings;
  settings.Url = server.url();
  auto client = PageClient::create(settings);
  ASSERT_TRUE(client);
  EXPECT_EQ(errorOf((*client)->fetchPrimesPage(0)),
            "failed to find table: element `table` with attributes `` not found");
}

TEST(FetchPrimesPage, SuccessivePagesShareOneConnection) {
  ScriptedServer server([](const HttpRequest&) { return ok("<p>page</p>"); });
  Fixture f = Fixture::at(server.url());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.client->fetchPrimesPage(i));
  EXPECT_EQ(server.requests().size(), 3u);
  // Each fetch makes and frees its own easy handle, so one connection for three pages shows that
  // the shared pool outlives the handles.
  EXPECT_EQ(server.connections(), 1);
}

TEST(FetchPrimesPage, AnyStatusButOkIsAnErrorAndTheParserIsNotCalled) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // 304 and 300 carry a Location but are not among the five followed statuses, so they are final
  // like the rest. The single request checked below shows that the Location was not visited.
  const Case cases[] = {
      {500, {}},
      {201, {}},
      {204, {}},
      {404, {}},
      {302, {}},  // a redirect without Location
      {304, {{"Location", "/elsewhere"}}},
      {300, {{"Location", "/elsewhere"}}},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const HttpRequest&) {
      return HttpReply{formatReply(c.status, "Whatever", c.headers, "<table>not read</table>")};
    });
    Fixture f = Fixture::at(server.url());
    EXPECT_EQ(errorOf(f.client->fetchPrimesPage(0)),
              "unexpected status code: " + std::to_string(c.status));
    EXPECT_TRUE(f.parser.bodies.empty()) << c.status;
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
  }
}

TEST(FetchPrimesPage, UnexpectedStatusWinsOverABrokenBody) {
  // The body of an error answer is never read, so its breakage is not seen.
  ScriptedServer server([](const HttpRequest&) {
    // The headers announce 100000 bytes, but half are cut off before the connection closes. The
    // client's body callback aborts the transfer at the first bytes of a non-200 answer; as the
    // headers are complete by then, the status is reported rather than the transfer error.
    std::string reply = formatReply(503, "Busy", {}, std::string(100000, 'x'));
    reply.resize(reply.size() - 50000);
    return HttpReply{reply, AfterReply::close};
  });
  Fixture f = Fixture::at(server.url());
  EXPECT_EQ(errorOf(f.client->fetchPrimesPage(0)), "unexpected status code: 503");
}

TEST(FetchPrimesPage, FollowsRedirectsLikeABrowser) {
  struct Case {
    int status;
    const char* expectedMethod;
    bool formRepeated;
  };
  const Case cases[] = {{301, "GET", false},
                        {302, "GET", false},
                        {303, "GET", false},
                        {307, "POST", true},
                        {308, "POST", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer server([&](const HttpRequest& r) {
      if (r.Target == pagePath) {
        return HttpReply{formatReply(c.status, "Moved", {{"Location", "/new/place?x=1"}}, "moved")};
      }
      return ok("<p>moved page</p>");
    });
    Fixture f = Fixture::at(server.url());
    const auto page = f.client->fetchPrimesPage(7);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(f.parser.bodies, std::vector<std::string>{"<p>moved page</p>"});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const HttpRequest& second = requests[1];
    SCOPED_TRACE(second.Head);
    EXPECT_EQ(second.Target, "/new/place?x=1");
    EXPECT_EQ(second.Method, c.expectedMethod);
    EXPECT_EQ(*second.header("User-Agent"), "Tessik/1.0");
    if (c.formRepeated) {
      EXPECT_EQ(second.Body, "numberInput=7&primePageInput=600");
      EXPECT_EQ(*second.header("Content-Length"), "32");
      EXPECT_EQ(*second.header("Content-Type"), "application/x-www-form-urlencoded");
    } else {
      EXPECT_EQ(second.Body, "");
      for (const char* absent : {"Content-Length", "Content-Type", "Transfer-Encoding"}) {
        EXPECT_EQ(second.header(absent), nullptr) << absent;
      }
    }
  }
}

// Answers /hop/N with a redirect to /hop/N+1 until hops redirects were sent.
HttpReply redirectChain(const HttpRequest& r, int hops) {
  const int n = r.Target == pagePath ? 0 : std::stoi(r.Target.substr(5));
  if (n < hops) {
    return {formatReply(307, "Again", {{"Location", "/hop/" + std::to_string(n + 1)}}, "")};
  }
  return ok("<p>end</p>");
}

TEST(FetchPrimesPage, TheTenthRedirectInARowFails) {
  {
    // Nine redirects lead from the page to /hop/9, which answers 200: ten requests, with the
    // client's counter at 9, below its limit of 10.
    ScriptedServer server([](const HttpRequest& r) { return redirectChain(r, 9); });
    Fixture f = Fixture::at(server.url());
    const auto page = f.client->fetchPrimesPage(0);
    EXPECT_TRUE(page) << page.error().message();
    EXPECT_EQ(server.requests().size(), 10u);
  }
  {
    // The answer to /hop/9 is now the tenth redirect. The client gives up before following it, so
    // there are still ten requests, and the error names /hop/10, the address it did not ask for.
    ScriptedServer server([](const HttpRequest& r) { return redirectChain(r, 10); });
    Fixture f = Fixture::at(server.url());
    EXPECT_EQ(errorOf(f.client->fetchPrimesPage(0)), "failed to send request: Post \"" +
                                                         server.url("/hop/10") +
                                                         "\": stopped after 10 redirects");
    EXPECT_EQ(server.requests().size(), 10u);
    EXPECT_TRUE(f.parser.bodies.empty());
  }
}

TEST(FetchPrimesPage, DecodesOnlyAnswersLabelledGzip) {
  const std::string page = "<table><form><table><td>2</td></table></form></table>";
  const std::string packed = gzipCompress(page);
  struct Case {
    std::string body;
    const char* encoding;  // nullptr: no Content-Encoding
    std::string expectedBody;
  };
  // The label decides, not the content: its case is ignored, packed bytes without it stay packed,
  // and "identity" leaves the body alone. An empty body labelled gzip counts as an empty page
  // rather than as a corrupt one.
  const Case cases[] = {
      {packed, "gzip", page},   {packed, "GZIP", page},
      {page, nullptr, page},    {packed, nullptr, packed},  // not labelled: handed over as it came
      {page, "identity", page}, {"", "gzip", ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const HttpRequest&) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (c.encoding != nullptr) headers.emplace_back("Content-Encoding", c.encoding);
      return ok(c.body, headers);
    });
    Fixture f = Fixture::at(server.url());
    const auto result = f.client->fetchPrimesPage(0);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(f.parser.bodies, std::vector<std::string>{c.expectedBody})
        << (c.encoding ? c.encoding : "none");
  }
}

TEST(FetchPrimesPage, BrokenBodiesAreReadErrors) {
  struct Case {
    const char* name;
    std::function<HttpReply(const HttpRequest&)> answer;
    std::string expectedContext;
  };
  const Case cases[] = {
      {"connection drops mid-body",
       [](const HttpRequest&) {
         std::string reply = formatReply(200, "OK", {}, std::string(5000, 'x'));
         reply.resize(reply.size() - 2500);
         return HttpReply{reply, AfterReply::close};
       },
       "failed to read response body: "},
      {"corrupt gzip",
       [](const HttpRequest&) {
         return ok("this is not gzip at all", {{"Content-Encoding", "gzip"}});
       },
       "failed to read response body: gzip: "},
      {"body stalls after the headers",
       [](const HttpRequest&) {
         std::string reply = formatReply(200, "OK", {}, std::string(100, 'x'));
         reply.resize(reply.size() - 50);
         return HttpReply{reply, AfterReply::hang};
       },
       "failed to read response body: "},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.answer);
    ClientSettings settings;
    settings.Url = server.url();
    settings.ExchangeTimeout = milliseconds(300);
    Fixture f(settings);
    expectContextAndACause(errorOf(f.client->fetchPrimesPage(0)), c.expectedContext, c.name);
    EXPECT_TRUE(f.parser.bodies.empty()) << c.name;
  }
}

TEST(FetchPrimesPage, UnansweredRequestsAreSendErrors) {
  // A bound socket that never listens refuses connections, and holding it
  // keeps the port from being reused meanwhile.
  const int closedSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closedSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(closedSocket, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string refusedUrl =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + pagePath;

  ScriptedServer silent([](const HttpRequest&) { return HttpReply{"", AfterReply::hang}; });
  ScriptedServer hangsUp([](const HttpRequest&) { return HttpReply{"", AfterReply::close}; });
  ScriptedServer redirectsToRefused([&](const HttpRequest&) {
    return HttpReply{formatReply(302, "Found", {{"Location", refusedUrl}}, "")};
  });
  struct Case {
    const char* name;
    std::string url;
    std::string expectedContext;
  };
  const Case cases[] = {
      {"connection refused", refusedUrl, "failed to send request: Post \"" + refusedUrl + "\": "},
      {"never answers", silent.url(), "failed to send request: Post \"" + silent.url() + "\": "},
      {"closes without answering", hangsUp.url(),
       "failed to send request: Post \"" + hangsUp.url() + "\": "},
      {"redirected to a refusing host", redirectsToRefused.url(),
       "failed to send request: Post \"" + refusedUrl + "\": "},
  };
  for (const auto& c : cases) {
    ClientSettings settings;
    settings.Url = c.url;
    settings.ExchangeTimeout = milliseconds(300);
    Fixture f(settings);
    expectContextAndACause(errorOf(f.client->fetchPrimesPage(0)), c.expectedContext, c.name);
  }
  ::close(closedSocket);
}

TEST(FetchPrimesPage, BadUrlFailsBeforeSending) {
  // The bracket of the IPv6 host is not closed, so the URL check at the start of the fetch fails
  // before a transfer is created.
  Fixture f = Fixture::at("http://[::1/broken");
  expectContextAndACause(errorOf(f.client->fetchPrimesPage(0)),
                         "failed to create request: parse \"http://[::1/broken\": ", "bad URL");
}

TEST(FetchPrimesPage, GoesThroughTheProxyUnlessExcluded) {
  ScriptedServer proxy([](const HttpRequest&) { return ok("<p>via proxy</p>"); });
  ScriptedServer direct([](const HttpRequest&) { return ok("<p>direct</p>"); });
  {
    ClientSettings settings;
    settings.Proxy = {"http://127.0.0.1:" + std::to_string(proxy.port()), ""};
    Fixture f(settings);  // the real listing address, never reached
    ASSERT_TRUE(f.client->fetchPrimesPage(0));
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Target, listingUrl);
    EXPECT_EQ(*requests[0].header("Host"), "compoasso.free.fr");
    EXPECT_EQ(requests[0].Body, "numberInput=0&primePageInput=600");
  }
  {
    ClientSettings settings;
    settings.Url = direct.url();
    settings.Proxy = {"127.0.0.1:" + std::to_string(proxy.port()), "localhost,127.0.0.1"};
    Fixture f(settings);
    ASSERT_TRUE(f.client->fetchPrimesPage(0));
    EXPECT_EQ(f.parser.bodies, std::vector<std::string>{"<p>direct</p>"});
    EXPECT_EQ(proxy.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace tessik

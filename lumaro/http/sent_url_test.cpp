// What reaches the upstream, or the proxy, for each URL that a client names:
// the request line that a fake server records, byte for byte.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/answer.h"
#include "lumaro/fetch/fetcher.h"
#include "lumaro/http/server.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"
#include "lumaro/testing/loopback_fetching.h"

namespace lumaro {
namespace {

using testing::FakeUpstream;
using testing::SeenRequest;
using testing::UpstreamReply;

UpstreamReply plainReply(int status, std::string location = {}) {
  UpstreamReply reply;
  reply.StatusCode = status;
  if (!location.empty()) reply.Headers = {{"Location", std::move(location)}};
  reply.Body = "seen";
  return reply;
}

// One Fetcher shard driven on the test's thread; its connections are kept
// for reuse between GETs, as in the service.
class Client {
 public:
  explicit Client(ProxyEnv proxies = {})
      : fetcher_(ioc_, std::move(proxies), 4, nullptr, testing::loopbackFetching()) {}

  // Runs one GET of url to its end.
  FetchOutcome get(const std::string& url) {
    std::optional<FetchOutcome> outcome;
    fetcher_.get(
        url, [&outcome](FetchOutcome done) { outcome = std::move(done); }, nullptr);
    ioc_.restart();
    while (!outcome) ioc_.run_one();
    return std::move(*outcome);
  }

 private:
  boost::asio::io_context ioc_;
  Fetcher fetcher_;
};

std::vector<std::string> targetsSeen(const FakeUpstream& server) {
  std::vector<std::string> targets;
  for (const SeenRequest& seen : server.requests()) targets.push_back(seen.Target);
  return targets;
}

struct SentCase {
  std::string path;  // what follows "http://127.0.0.1:PORT" in the URL
  std::string sent;  // the request target that the upstream sees
};

// What goes out is the client's text, escaped only where a request target
// may not carry the byte: in the path a space, " < > \ ^ ` { | } and bytes
// from 0x80 up; in the query a space and bytes from 0x80 up. Escapes already
// written stay as written, dot segments and an empty query stay, and the
// fragment stays with the client.
TEST(SentUrl, RequestTargetIsTheClientsTextEscapedOnlyWhereItMustBe) {
  FakeUpstream upstream([](const SeenRequest&) { return plainReply(200); });
  Client client;
  const std::vector<SentCase> cases = {
      {"/a b?q=x y", "/a%20b?q=x%20y"},
      {"/p+q?a=b+c d", "/p+q?a=b+c%20d"},
      {"/caf\xc3\xa9?q=\xc3\xa9#fr\xc3\xa4g", "/caf%C3%A9?q=%C3%A9"},
      {"/\xff\xfe", "/%FF%FE"},
      {"/%2f%7E%c3%a9?a=%2F&b=%7e&c=%20+", "/%2f%7E%c3%a9?a=%2F&b=%7e&c=%20+"},
      // the characters RFC 3986 leaves out of a path are escaped there; the
      // query keeps them, and square brackets and quotes stay everywhere
      {"/a\"<>{}|\\^`?q=[x]'", "/a%22%3C%3E%7B%7D%7C%5C%5E%60?q=[x]'"},
      {"/[x]'!$&()*+,;=:@~", "/[x]'!$&()*+,;=:@~"},
      {"/k%20ey.png?X-Amz-Credential=AKIA%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
       "&X-Amz-Signature=ab12&sig=a%2fb%2Bc%3D",
       "/k%20ey.png?X-Amz-Credential=AKIA%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
       "&X-Amz-Signature=ab12&sig=a%2fb%2Bc%3D"},
      // dot segments are names to an object store: sent as written
      {"/a/../b", "/a/../b"},
      {"/a/./b/..", "/a/./b/.."},
      {"/..", "/.."},
      {"/a/%2e%2E/b", "/a/%2e%2E/b"},
      // an empty query is kept, and an empty path is "/"
      {"/x?", "/x?"},
      {"?", "/?"},
      {"", "/"},
      {"#f", "/"},
      // a "%" in the query goes out as written, escape or not
      {"/x?q=50%off&r=%&s=%4", "/x?q=50%off&r=%&s=%4"},
      {"/x?q=%zz%20", "/x?q=%zz%20"},
  };
  for (const SentCase& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = upstream.requests().size();
    FetchOutcome outcome = client.get(upstream.url(c.path));
    ASSERT_FALSE(outcome.Failure.has_value()) << outcome.Detail->message();
    ASSERT_EQ(upstream.requests().size(), before + 1);
    EXPECT_EQ(upstream.requests().back().Target, c.sent);
  }
}

// A URL that does not parse is never sent: the fetch fails before any
// connection is made.
TEST(SentUrl, UrlsThatDoNotParseAreNeverSent) {
  FakeUpstream upstream([](const SeenRequest&) { return plainReply(200); });
  Client client;
  const std::string port = std::to_string(upstream.port());
  const std::vector<std::string> refused = {
      upstream.url("/100%"),
      upstream.url("/a%zz"),
      upstream.url("/a%4?q=1"),
      "http://[::1x]:" + port + "/",
      "http://[::1\xc3\xa9]:" + port + "/",
      "http://[::1]x:" + port + "/",
      "http://[127.0.0.1]:" + port + "/",
      "http://127.0.0.1:" + port + "x/",
      "http://127.0.0.1:65536/",
      "http://127.0.0.256:" + port + "/",
      "http://127.0.0.1\\x:" + port + "/",
  };
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    FetchOutcome outcome = client.get(url);
    ASSERT_TRUE(outcome.Failure.has_value()) << "fetched: " << outcome.Body;
    EXPECT_EQ(*outcome.Failure, FetchFailure::noAnswer);
  }
  EXPECT_TRUE(upstream.requests().empty());
}

struct HostCase {
  std::string url;   // with PORT for the upstream's port
  std::string host;  // the Host header the upstream sees, PORT likewise
  std::string authorization;
};

std::string withPort(std::string text, unsigned short port) {
  const std::string digits = std::to_string(port);
  for (std::size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT")) {
    text.replace(at, 4, digits);
  }
  return text;
}

// The host is read as browsers read it (IPv4 shorthand, escapes), the
// authority split at its last "@", and Host carries host and port as the
// URL gives them, a port written with a leading zero included.
TEST(SentUrl, HostHeaderAndUserInfoAreWhatTheUrlGives) {
  FakeUpstream upstream([](const SeenRequest&) { return plainReply(200); });
  Client client;
  const std::vector<HostCase> cases = {
      {"http://127.0.0.1:PORT/", "127.0.0.1:PORT", ""},
      {"http://127.1:PORT/", "127.0.0.1:PORT", ""},
      {"http://0x7f.0.0.1:PORT/", "127.0.0.1:PORT", ""},
      {"http://2130706433:PORT/", "127.0.0.1:PORT", ""},
      {"http://0177.0.0.01:PORT/", "127.0.0.1:PORT", ""},
      {"http://%31%32%37.0.0.1:PORT/", "127.0.0.1:PORT", ""},
      {"http://127.0.0.1:0PORT/", "127.0.0.1:0PORT", ""},
      // "a@b:", "u:p@x" and "u::p@" in Base64: escapes are undone for the header
      {"http://a@b@127.0.0.1:PORT/", "127.0.0.1:PORT", "Basic YUBiOg=="},
      {"http://u:p@x@127.0.0.1:PORT/", "127.0.0.1:PORT", "Basic dTpwQHg="},
      {"http://u%3A:p%40@127.0.0.1:PORT/", "127.0.0.1:PORT", "Basic dTo6cEA="},
  };
  for (const HostCase& c : cases) {
    const std::string url = withPort(c.url, upstream.port());
    SCOPED_TRACE(url);
    FetchOutcome outcome = client.get(url);
    ASSERT_FALSE(outcome.Failure.has_value()) << outcome.Detail->message();
    ASSERT_FALSE(upstream.requests().empty());
    EXPECT_EQ(upstream.requests().back().header("Host"), withPort(c.host, upstream.port()));
    EXPECT_EQ(upstream.requests().back().header("Authorization"), c.authorization);
  }
}

// A Location is read by the same rules before it is followed. A relative
// path is merged with the hop's path, dot segments applied as RFC 3986
// resolves them; a path written from its root is sent as written.
TEST(SentUrl, RedirectTargetsAreEscapedAlike) {
  FakeUpstream upstream([](const SeenRequest& seen) {
    if (seen.Target == "/hop") return plainReply(302, "/n\xc3\xa9w dir/x y?s=%2b+%2F");
    if (seen.Target == "/dots/a") return plainReply(302, "/p/../q\"?r=50%off");
    if (seen.Target == "/dir/sub/rel") return plainReply(301, "../x/./y?");
    if (seen.Target == "/bad") return plainReply(302, "/x%zz");
    return plainReply(200);
  });
  Client client;
  FetchOutcome outcome = client.get(upstream.url("/hop"));
  ASSERT_FALSE(outcome.Failure.has_value()) << outcome.Detail->message();
  outcome = client.get(upstream.url("/dots/a"));
  ASSERT_FALSE(outcome.Failure.has_value()) << outcome.Detail->message();
  outcome = client.get(upstream.url("/dir/sub/rel"));
  ASSERT_FALSE(outcome.Failure.has_value()) << outcome.Detail->message();
  EXPECT_EQ(targetsSeen(upstream),
            (std::vector<std::string>{"/hop", "/n%C3%A9w%20dir/x%20y?s=%2b+%2F", "/dots/a",
                                      "/p/../q%22?r=50%off", "/dir/sub/rel", "/dir/x/y?"}));
  FetchOutcome bad = client.get(upstream.url("/bad"));
  ASSERT_TRUE(bad.Failure.has_value()) << "fetched: " << bad.Body;
  EXPECT_EQ(bad.Detail->message(), "redirect target: invalid escape in URL");
  EXPECT_EQ(upstream.requests().size(), 7u);
}

// A proxy sees the absolute URL, so it shows the host name that was looked
// up: the IDNA form of a name outside ASCII, on the first hop and after a
// redirect. A name that does not convert is never sent.
TEST(SentUrl, HostNamesOutsideAsciiReachTheProxyInTheirAsciiForm) {
  FakeUpstream proxy([](const SeenRequest& seen) {
    if (seen.Target == "http://redirect.test/") {
      return plainReply(301, "http://M\xc3\xbcnchen.test/p\xc3\xa4th");
    }
    return plainReply(200);
  });
  ProxyEnv viaProxy;
  viaProxy.HttpProxy = proxy.url("");
  Client client(viaProxy);

  FetchOutcome first = client.get("http://b\u00fccher.test/\xc3\xa9 x?q=a b");
  ASSERT_FALSE(first.Failure.has_value()) << first.Detail->message();
  EXPECT_EQ(first.Body, "seen");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].Target, "http://xn--bcher-kva.test/%C3%A9%20x?q=a%20b");
  EXPECT_EQ(proxy.requests()[0].header("Host"), "xn--bcher-kva.test");

  FetchOutcome escaped = client.get("http://b%C3%BCcher.test:8080/");
  ASSERT_FALSE(escaped.Failure.has_value()) << escaped.Detail->message();
  FetchOutcome redirected = client.get("http://redirect.test/");
  ASSERT_FALSE(redirected.Failure.has_value()) << redirected.Detail->message();
  EXPECT_EQ(targetsSeen(proxy), (std::vector<std::string>{
                                    "http://xn--bcher-kva.test/%C3%A9%20x?q=a%20b",
                                    "http://xn--bcher-kva.test:8080/",
                                    "http://redirect.test/",
                                    "http://xn--mnchen-3ya.test/p%C3%A4th",
                                }));

  FetchOutcome refused = client.get("http://b\ufffdcher.test/");
  ASSERT_TRUE(refused.Failure.has_value()) << "fetched: " << refused.Body;
  EXPECT_EQ(*refused.Failure, FetchFailure::noAnswer);
  EXPECT_EQ(refused.Detail->message(),
            "cannot convert host name to ASCII: string contains a disallowed character");
  EXPECT_EQ(proxy.requests().size(), 4u);
}

// Through a proxy too, Host is what the URL gives, and dot segments and
// escapes reach the proxy as written. Nothing is connected to but the proxy,
// so the hosts need not exist.
struct ProxyCase {
  std::string url;
  std::string host;    // the Host header the proxy sees
  std::string target;  // the absolute URL on its request line
};

TEST(SentUrl, AProxySeesTheUrlAndHostAsWritten) {
  FakeUpstream proxy([](const SeenRequest&) { return plainReply(200); });
  ProxyEnv viaProxy;
  viaProxy.HttpProxy = proxy.url("");
  Client client(viaProxy);
  // curl forms the request line of a proxied hop from the URL, with its
  // own forms of port and IPv6 literal; Host stays the URL's.
  const std::vector<ProxyCase> cases = {
      {"http://h.test/a/../b%2F%C3%A9\"", "h.test", "http://h.test/a/../b%2F%C3%A9%22"},
      {"http://h.test:80/x?q=50%off", "h.test:80", "http://h.test/x?q=50%off"},
      {"http://h.test:081/x", "h.test:081", "http://h.test:81/x"},
      {"http://[0:0::1]:81/x", "[0:0::1]:81", "http://[::1]:81/x"},
      {"http://[::1]/x", "[::1]", "http://[::1]/x"},
      {"http://0x7f.1/x", "127.0.0.1", "http://127.0.0.1/x"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.url);
    FetchOutcome outcome = client.get(c.url);
    ASSERT_FALSE(outcome.Failure.has_value()) << outcome.Detail->message();
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests().back().header("Host"), c.host);
    EXPECT_EQ(proxy.requests().back().Target, c.target);
  }
}

struct BodyCase {
  std::string imgAfterHost;  // the JSON text of "img" after "http://127.0.0.1:PORT"
  std::string sent;
};

// Through the whole service: the body's bytes are decoded (U+FFFD for each
// byte that is not UTF-8, and for unpaired surrogate escapes), then escaped
// for the wire.
TEST(SentUrl, BodyBytesThatAreNotUtf8ReachTheUpstreamAsReplacementCharacters) {
  FakeUpstream upstream([](const SeenRequest&) { return plainReply(200); });
  ServerOptions options{1, 1};
  options.Fetching = testing::loopbackFetching();
  auto server = startServer("127.0.0.1", 0, options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string fffd = "%EF%BF%BD";
  const std::vector<BodyCase> cases = {
      {"/\xff\xfe", "/" + fffd + fffd},
      // one U+FFFD for each byte of a sequence cut short
      {"/\xe2\x82 \xc3\xa9", "/" + fffd + fffd + "%20%C3%A9"},
      {"/\xed\xa0\x80", "/" + fffd + fffd + fffd},
      {"/\xc0\xaf?q=\xf0\x9f\x98", "/" + fffd + fffd + "?q=" + fffd + fffd + fffd},
      {"/\\ud800x", "/" + fffd + "x"},
      {"/\\u00e9?q=a b", "/%C3%A9?q=a%20b"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.imgAfterHost);
    const std::string body = "{\"img\":\"" + upstream.url("") + c.imgAfterHost + "\"}";
    auto response = testing::postOnce((*server)->port(), "/process", body);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->StatusCode, 200) << response->Body;
    ASSERT_FALSE(upstream.requests().empty());
    EXPECT_EQ(upstream.requests().back().Target, c.sent);
  }
  auto refused = testing::postOnce((*server)->port(), "/process",
                                   "{\"img\":\"http://b\xff"
                                   "cher.test/\"}");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->StatusCode, 400);
  EXPECT_EQ(refused->Body, std::string(fetchFailedText) + "\n");
}

}  // namespace
}  // namespace lumaro

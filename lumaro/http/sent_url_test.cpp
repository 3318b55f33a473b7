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
    fetcher_.fetch(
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

// Spaces and bytes from 0x80 up go out as upper-case escapes, in the path
// and the query alike; everything else, escapes included, as written. The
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
      {"/a\"<>{}|\\^`?q=[x]'", "/a\"<>{}|\\^`?q=[x]'"},
      {"/k%20ey.png?X-Amz-Credential=AKIA%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
       "&X-Amz-Signature=ab12&sig=a%2fb%2Bc%3D",
       "/k%20ey.png?X-Amz-Credential=AKIA%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
       "&X-Amz-Signature=ab12&sig=a%2fb%2Bc%3D"},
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

// A Location is escaped by the same rules before it is followed.
TEST(SentUrl, RedirectTargetsAreEscapedAlike) {
  FakeUpstream upstream([](const SeenRequest& seen) {
    if (seen.Target == "/hop") return plainReply(302, "/n\xc3\xa9w dir/x y?s=%2b+%2F");
    return plainReply(200);
  });
  FetchOutcome outcome = Client().get(upstream.url("/hop"));
  ASSERT_FALSE(outcome.Failure.has_value()) << outcome.Detail->message();
  EXPECT_EQ(targetsSeen(upstream),
            (std::vector<std::string>{"/hop", "/n%C3%A9w%20dir/x%20y?s=%2b+%2F"}));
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
  EXPECT_EQ(*refused.Failure, FetchFailure::fetch);
  EXPECT_EQ(refused.Detail->message(),
            "cannot convert host name to ASCII: string contains a disallowed character");
  EXPECT_EQ(proxy.requests().size(), 4u);
}

struct BodyCase {
  std::string imgAfterHost;  // the JSON text of "img" after "http://127.0.0.1:PORT"
  std::string sent;
};

// Through the whole service: the body's bytes are decoded (U+FFFD for what is
// not UTF-8, and for unpaired surrogate escapes), then escaped for the wire.
TEST(SentUrl, BodyBytesThatAreNotUtf8ReachTheUpstreamAsReplacementCharacters) {
  FakeUpstream upstream([](const SeenRequest&) { return plainReply(200); });
  ServerOptions options{1, 1};
  options.Fetching = testing::loopbackFetching();
  auto server = startServer("127.0.0.1", 0, options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string fffd = "%EF%BF%BD";
  const std::vector<BodyCase> cases = {
      {"/\xff\xfe", "/" + fffd + fffd},
      {"/\xe2\x82 \xc3\xa9", "/" + fffd + "%20%C3%A9"},
      {"/\xed\xa0\x80", "/" + fffd + fffd + fffd},
      {"/\xc0\xaf?q=\xf0\x9f\x98", "/" + fffd + fffd + "?q=" + fffd},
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

// plainRequestHead against the head that libcurl sends for the same URL,
// byte for byte, as a test upstream receives it.
#include "lumaro/fetch/request_head.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/fetch/fetcher.h"
#include "lumaro/fetch/request_url.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/loopback_fetching.h"
#include "lumaro/testing/run_until.h"

namespace lumaro {
namespace {

using testing::FakeUpstream;
using testing::SeenRequest;
using testing::UpstreamReply;

// What the child exits with when it cannot have a network of its own.
constexpr int cannotIsolate = 77;

UpstreamReply seenReply(const SeenRequest&) {
  UpstreamReply reply;
  reply.Body = "seen";
  return reply;
}

// url with PORT, where it stands, replaced by port.
std::string withPort(std::string url, unsigned short port) {
  if (const std::size_t at = url.find("PORT"); at != std::string::npos) {
    url.replace(at, 4, std::to_string(port));
  }
  return url;
}

// Runs one GET of url through the curl-based Fetcher to its end.
FetchOutcome fetchWithCurl(boost::asio::io_context& ioc, Fetcher& fetcher, const std::string& url) {
  std::optional<FetchOutcome> outcome;
  fetcher.get(
      url, [&outcome](FetchOutcome done) { outcome = std::move(done); }, nullptr);
  if (testing::runUntil(ioc, [&outcome] { return outcome.has_value(); }))
    return std::move(*outcome);
  FetchOutcome none;
  none.Failure = FetchFailure::noAnswer;
  none.Detail = Error("no outcome in time");
  return none;
}

bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq up{};
  std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
  up.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const bool ok = ::ioctl(fd, SIOCSIFFLAGS, &up) == 0;
  ::close(fd);
  return ok;
}

// URLs with the port left out, or written as the default, reach port 80: the
// comparison runs in a child with a network of its own, where a test
// upstream may listen there, and the child's exit status says whether every
// head matched (the failures themselves are printed as they occur).
template <typename Compare>
int inOwnNetwork(Compare compare) {
  const pid_t child = ::fork();
  if (child < 0) return cannotIsolate;
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) ::_exit(cannotIsolate);
    compare();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return cannotIsolate;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// PORT stands for a test upstream's free port; a URL without it reaches
// the upstream on port 80.
const std::vector<std::string> headCases = {
    "http://127.0.0.1/a.png",
    "http://127.0.0.1:PORT/a.png",
    "http://127.0.0.1:80/a.png",
    "http://127.0.0.1:080/a.png",
    "http://127.0.0.1:0PORT/a.png",
    "http://localhost:PORT/a.png",
    "http://LocalHost/a.png",
    "http://0x7f.1:PORT/a.png",
    // IPv6 literals, that curl would write in its own form
    "http://[::ffff:127.0.0.1]:PORT/a.png",
    "http://[0:0:0:0:0:ffff:7f00:1]/a.png",
    "http://[::FFFF:127.0.0.1]:80/a.png",
    // user info, with and without a password, escaped, empty parts
    "http://user:secret@127.0.0.1:PORT/a.png",
    "http://user@127.0.0.1/a.png",
    "http://u%3A%40:p%25w%C3%A9@127.0.0.1:PORT/a.png",
    "http://a@b@127.0.0.1:PORT/a.png",
    "http://:secret@127.0.0.1:PORT/a.png",
    "http://user:@127.0.0.1:PORT/a.png",
    "http://u:p@[::ffff:127.0.0.1]:80/a.png",
    // targets: query, empty query, no path, dot segments, escapes
    "http://127.0.0.1:PORT/s?q=a b&r=50%off&t=%2F",
    "http://127.0.0.1:PORT/x?",
    "http://127.0.0.1/x?",
    "http://127.0.0.1:PORT",
    "http://127.0.0.1:PORT/a/../b/./c",
    "http://127.0.0.1:PORT/caf\xc3\xa9/a\"b#fragment",
};

TEST(PlainRequestHead, IsTheHeadThatCurlSendsByteForByte) {
  const int status = inOwnNetwork([] {
    FakeUpstream onDefaultPort(&seenReply, "127.0.0.1", 80);
    FakeUpstream onFreePort(&seenReply);
    boost::asio::io_context ioc;
    Fetcher fetcher(ioc, {}, 4, nullptr, testing::loopbackFetching());
    const std::string userAgent =
        std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
    for (const std::string& written : headCases) {
      const std::string url = withPort(written, onFreePort.port());
      SCOPED_TRACE(url);
      Result<RequestUrl> parts = parseRequestUrl(url);
      ASSERT_TRUE(parts.ok()) << parts.error().message();
      const bool defaultPort = parts->Port.empty() || std::stoi(parts->Port) == 80;
      FakeUpstream& upstream = defaultPort ? onDefaultPort : onFreePort;
      const std::size_t before = upstream.requests().size();
      FetchOutcome outcome = fetchWithCurl(ioc, fetcher, url);
      ASSERT_FALSE(outcome.Failure.has_value()) << outcome.Detail->message();
      ASSERT_EQ(upstream.requests().size(), before + 1);
      EXPECT_EQ(upstream.requests().back().Head,
                plainRequestHead(parts->target(), parts->authority(), parts->UserInfo, userAgent));
    }
  });
  if (status == cannotIsolate) GTEST_SKIP() << "no network namespace of our own (needs root)";
  EXPECT_EQ(status, 0);
}

// curl refuses a URL whose user or password unescapes to a NUL byte before
// it connects; userInfoSendable tells a client that stands in for curl.
TEST(PlainRequestHead, UserInfoThatCurlRefusesIsNotSendable) {
  FakeUpstream upstream(&seenReply);
  boost::asio::io_context ioc;
  Fetcher fetcher(ioc, {}, 4, nullptr, testing::loopbackFetching());
  struct Case {
    std::string userInfo;
    bool sendable;
  };
  const std::vector<Case> cases = {
      {"u%00", false},     {"u:p%00w", false}, {"%00:", false}, {"u:p", true},
      {"u%01:p%7F", true}, {"u%0", true},      {"", true},
  };
  for (const Case& c : cases) {
    const std::string url =
        "http://" + c.userInfo + (c.userInfo.empty() ? "" : "@") + upstream.address() + "/x";
    SCOPED_TRACE(url);
    Result<RequestUrl> parts = parseRequestUrl(url);
    if (!parts.ok()) {
      // Refused before either client could send it.
      EXPECT_TRUE(c.sendable) << parts.error().message();
      continue;
    }
    EXPECT_EQ(userInfoSendable(parts->UserInfo), c.sendable);
    const std::size_t before = upstream.requests().size();
    FetchOutcome outcome = fetchWithCurl(ioc, fetcher, url);
    EXPECT_EQ(!outcome.Failure.has_value(), c.sendable);
    EXPECT_EQ(upstream.requests().size(), before + (c.sendable ? 1 : 0));
  }
}

}  // namespace
}  // namespace lumaro

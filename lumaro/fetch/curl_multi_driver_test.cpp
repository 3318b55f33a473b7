// Tests of libcurl's multi interface run on an io_context, against a fake
// upstream on loopback.
#include "lumaro/fetch/curl_multi_driver.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/fetch/curl_handles.h"
#include "lumaro/testing/fake_upstream.h"

namespace lumaro {
namespace {

using testing::FakeUpstream;
using testing::SeenRequest;
using testing::UpstreamReply;

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

EasyHandle get(const std::string& url, std::string& body) {
  EasyHandle easy(curl_easy_init());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  return easy;
}

TEST(CurlMultiDriver, RunsTransfersToTheirEndWithoutBlocking) {
  // One reply waits for the other: a driver that blocked on one socket
  // would never finish.
  FakeUpstream upstream([](const SeenRequest& seen) {
    UpstreamReply reply;
    reply.Body = seen.Target == "/big" ? std::string(3 << 20, 'b') : "small";
    return reply;
  });
  boost::asio::io_context ioc;
  std::map<CURL*, CURLcode> finished;
  CurlMultiDriver driver(ioc, 4, [&](CURL* easy, CURLcode code) { finished[easy] = code; });
  std::string bigBody, smallBody;
  EasyHandle big = get(upstream.url("/big"), bigBody);
  EasyHandle small = get(upstream.url("/small"), smallBody);
  ASSERT_EQ(driver.add(big.get()), CURLM_OK);
  ASSERT_EQ(driver.add(small.get()), CURLM_OK);
  ioc.run();  // returns once nothing is left to wait for
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[big.get()], CURLE_OK);
  EXPECT_EQ(finished[small.get()], CURLE_OK);
  EXPECT_EQ(bigBody.size(), std::size_t{3} << 20);
  EXPECT_EQ(smallBody, "small");
}

TEST(CurlMultiDriver, ARemovedTransferNeverFinishes) {
  FakeUpstream upstream([](const SeenRequest&) {
    UpstreamReply reply;
    reply.Hang = true;
    return reply;
  });
  boost::asio::io_context ioc;
  int finishedCount = 0;
  CurlMultiDriver driver(ioc, 4, [&](CURL*, CURLcode) { ++finishedCount; });
  std::string body;
  EasyHandle easy = get(upstream.url("/silent"), body);
  ASSERT_EQ(driver.add(easy.get()), CURLM_OK);
  for (int i = 0; i < 200 && upstream.requests().empty(); ++i) {
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(upstream.requests().size(), 1u) << "the request never reached the upstream";
  driver.remove(easy.get());
  ioc.run();  // nothing may be left waiting on the removed transfer's socket
  EXPECT_EQ(finishedCount, 0);
}

TEST(CurlMultiDriver, PooledConnectionsCarryOneTransferAfterAnother) {
  // A pooled connection is waited on again when a transfer reuses it, and a
  // socket curl closes is dropped: its number comes straight back for the
  // next connection, which must not inherit anything from the old one.
  FakeUpstream upstream([](const SeenRequest& seen) {
    UpstreamReply reply;
    reply.Body = std::string(seen.Target.starts_with("/big") ? 2 << 20 : 100, 'x');
    reply.Close = seen.Target.ends_with("/close");
    return reply;
  });
  struct Step {
    const char* path;
    long newConnections;  // what curl reports for this transfer
  };
  const Step steps[] = {
      {"/first", 1}, {"/reused", 0}, {"/big/reused/close", 0}, {"/after-close", 1},
      {"/big", 0},   {"/close", 0},  {"/big/after-close", 1},  {"/last", 0},
  };
  boost::asio::io_context ioc;
  std::map<CURL*, CURLcode> finished;
  CurlMultiDriver driver(ioc, 4, [&](CURL* easy, CURLcode code) { finished[easy] = code; });
  for (const Step& step : steps) {
    SCOPED_TRACE(step.path);
    std::string body;
    EasyHandle easy = get(upstream.url(step.path), body);
    ASSERT_EQ(driver.add(easy.get()), CURLM_OK);
    ioc.restart();
    // A bound, not a measurement: a transfer that waits on a stale
    // registration would otherwise hang the test.
    ioc.run_for(std::chrono::seconds(20));
    ASSERT_EQ(finished.count(easy.get()), 1u) << "the transfer never finished";
    EXPECT_EQ(finished[easy.get()], CURLE_OK);
    EXPECT_EQ(body.size(), std::string_view(step.path).starts_with("/big") ? 2u << 20 : 100u);
    long connects = -1;
    curl_easy_getinfo(easy.get(), CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(connects, step.newConnections);
  }
}

// Runs the io_context until easy has finished; false if it has not within a
// bound far beyond its need (a transfer waiting on a stale registration
// would otherwise hang the test).
bool runUntilFinished(boost::asio::io_context& ioc, const std::map<CURL*, CURLcode>& finished,
                      CURL* easy) {
  ioc.restart();
  for (int i = 0; i < 400 && finished.count(easy) == 0; ++i) {
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  return finished.count(easy) == 1;
}

int closeQuietly(void*, curl_socket_t fd) { return ::close(fd); }

TEST(CurlMultiDriver, ASocketClosedBehindItsBackLeavesNothingForTheNextOneUnderItsNumber) {
  // The first connection is closed without the driver hearing of it, as
  // curl does with some sockets of its own; the next connection gets the
  // same number and must be waited on afresh.
  FakeUpstream upstream([](const SeenRequest& seen) {
    UpstreamReply reply;
    reply.Body = "ok";
    reply.Close = seen.Target == "/close";
    return reply;
  });
  boost::asio::io_context ioc;
  std::map<CURL*, CURLcode> finished;
  CurlMultiDriver driver(ioc, 4, [&](CURL* easy, CURLcode code) { finished[easy] = code; });
  std::string firstBody, nextBody;
  EasyHandle first = get(upstream.url("/close"), firstBody);
  ASSERT_EQ(driver.add(first.get()), CURLM_OK);
  // Set after add, which sets the driver's own: the connection copies it
  // when it is opened.
  curl_easy_setopt(first.get(), CURLOPT_CLOSESOCKETFUNCTION, &closeQuietly);
  ASSERT_TRUE(runUntilFinished(ioc, finished, first.get()));
  EXPECT_EQ(finished[first.get()], CURLE_OK);
  EasyHandle next = get(upstream.url("/next"), nextBody);
  ASSERT_EQ(driver.add(next.get()), CURLM_OK);
  ASSERT_TRUE(runUntilFinished(ioc, finished, next.get())) << "the next transfer never finished";
  EXPECT_EQ(finished[next.get()], CURLE_OK);
  EXPECT_EQ(nextBody, "ok");
}

// This machine's own name, if it resolves to loopback through the system's
// resolver (which curl runs on a thread of its own, unlike an address or
// "localhost").
std::optional<std::string> loopbackHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool loopback =
      found != nullptr &&
      (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(found);
  if (!loopback) return std::nullopt;
  return std::string(name);
}

TEST(CurlMultiDriver, TransfersToAHostNameFinishOneAfterAnother) {
  // The resolver's wake-up socket is closed by curl without a word to the
  // driver, and its number is the one the connection gets next.
  std::optional<std::string> host = loopbackHostName();
  if (!host) GTEST_SKIP() << "this machine's name does not resolve to loopback";
  FakeUpstream upstream([](const SeenRequest& seen) {
    UpstreamReply reply;
    reply.Body = seen.Target;
    reply.Close = seen.Target.ends_with("/close");
    return reply;
  });
  std::string base = upstream.url("");
  base.replace(base.find("127.0.0.1"), 9, *host);
  boost::asio::io_context ioc;
  std::map<CURL*, CURLcode> finished;
  CurlMultiDriver driver(ioc, 4, [&](CURL* easy, CURLcode code) { finished[easy] = code; });
  for (const char* path : {"/first/close", "/second", "/third/close", "/fourth"}) {
    SCOPED_TRACE(path);
    finished.clear();  // a new handle may take the address of the last one
    std::string body;
    EasyHandle easy = get(base + path, body);
    // Each transfer resolves afresh.
    curl_easy_setopt(easy.get(), CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    ASSERT_EQ(driver.add(easy.get()), CURLM_OK);
    ASSERT_TRUE(runUntilFinished(ioc, finished, easy.get())) << "the transfer never finished";
    EXPECT_EQ(finished[easy.get()], CURLE_OK);
    EXPECT_EQ(body, path);
  }
}

}  // namespace
}  // namespace lumaro

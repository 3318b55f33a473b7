// Tests of libcurl's multi interface run on an io_context, against a fake
// upstream on loopback.
#include "lumaro/fetch/curl_multi_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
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

}  // namespace
}  // namespace lumaro

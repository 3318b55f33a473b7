// The bounds on what a client sends, through the whole service: the framing
// of the body, the size of the head, the size of the body and the memory it
// may take.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lumaro/answer.h"
#include "lumaro/http/server.h"
#include "lumaro/http/service_test_support.h"
#include "lumaro/limits.h"
#include "lumaro/memory_budget.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"

namespace lumaro {
namespace {

using testing::eventually;
using testing::expectErrorAnswer;
using testing::FakeUpstream;
using testing::imgBody;
using testing::okReply;
using testing::postRequest;
using testing::SeenRequest;
using testing::startTestServer;
using testing::TestConnection;

constexpr std::size_t mebibyte = std::size_t{1} << 20;

// The body as chunks of at most piece bytes, ended by the last chunk.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A request object of exactly size bytes that names url, padded by a member
// that the decoder skips.
std::string paddedBody(const std::string& url, std::size_t size) {
  const std::string head = R"({"img":")" + url + R"(","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class ClientBoundsTest : public ::testing::Test {
 protected:
  ClientBoundsTest()
      : upstream_([](const SeenRequest&) { return okReply("image/gif", "GIF89a"); }),
        server_(startTestServer()) {}

  FakeUpstream upstream_;
  std::unique_ptr<RunningServer> server_;
};

// Bytes after a head whose body has no known end are never served as a
// request of their own: the connection closes after the 400.
TEST_F(ClientBoundsTest, ATransferEncodingNotEndingInChunkedIsRefusedAndCloses) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const char* const encodings[] = {
      "Transfer-Encoding: gzip",
      "Transfer-Encoding: xchunked",
      "Transfer-Encoding: identity",
      "Transfer-Encoding: chunked, gzip",
      "Transfer-Encoding: chunked,identity",
      "Transfer-Encoding: CHUNKED ,gzip",
      "Transfer-Encoding:",
      "Transfer-Encoding: gzip\r\nContent-Length: 36",
      "Content-Length: 36\r\nTransfer-Encoding: gzip",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip",
  };
  for (const char* target : {"/process", "/elsewhere"}) {
    for (const char* encoding : encodings) {
      SCOPED_TRACE(std::string(target) + " " + encoding);
      TestConnection connection(server_->port());
      ASSERT_TRUE(connection.send(std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\n" +
                                  encoding + "\r\n\r\n" + smuggled));
      auto response = connection.read();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->StatusCode, 400);
      EXPECT_EQ(response->Body, "400 Bad Request");
      EXPECT_EQ(response->header("Connection"), "close");
      EXPECT_TRUE(connection.closedByPeer()) << "the smuggled request was answered";
    }
  }
  EXPECT_TRUE(upstream_.requests().empty());
}

// HTTP/1.0 knows no transfer codings: a chunked body is read, answered, and
// the connection closed rather than trusted with a next request.
TEST_F(ClientBoundsTest, AChunkedHttp10RequestIsServedThenClosed) {
  TestConnection connection(server_->port());
  ASSERT_TRUE(connection.send("POST /process HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              chunked(imgBody(upstream_.url("/a.gif")), 5) +
                              "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = connection.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->StatusCode, 200);
  EXPECT_EQ(response->Body, "GIF89a");
  EXPECT_NE(response->header("Connection"), "keep-alive");
  EXPECT_TRUE(connection.closedByPeer());
}

// Whatever part of the head is too large, the client hears 431 and the
// connection closes; a field just below the field store's bound is served.
TEST_F(ClientBoundsTest, HeadsTooLargeForTheParserGet431) {
  const std::string line = "GET /process HTTP/1.1\r\nHost: x\r\n";
  std::string manyFields;
  for (int i = 0; i < 20; ++i)
    manyFields += "X-" + std::to_string(i) + ": " + std::string(60000, 'm') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"a value of 64 KiB", line + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"},
      {"a value of 500 KiB", line + "X-Big: " + std::string(500 * 1024, 'a') + "\r\n\r\n"},
      {"a value just below the head's bound",
       line + "X-Big: " + std::string(mebibyte - 100, 'a') + "\r\n\r\n"},
      {"a value of 2 MiB", line + "X-Big: " + std::string(2 * mebibyte, 'a') + "\r\n\r\n"},
      {"a name of 70 KiB", line + std::string(70 * 1024, 'n') + ": v\r\n\r\n"},
      {"a folded value of 8 KiB",
       line + "X-Fold: a\r\n " + std::string(8 * 1024, 'f') + "\r\n\r\n"},
      {"fields of 60 KiB adding up to more than 1 MiB", line + manyFields + "\r\n"},
      {"a target of 2 MiB", "GET /" + std::string(2 * mebibyte, 't') + " HTTP/1.1\r\n\r\n"},
      {"a large trailer field",
       "POST /process HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
           std::string(70 * 1024, 'z') + "\r\n\r\n"},
      {"trailers beyond the head's bound",
       "POST /process HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + manyFields +
           manyFields + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection connection(server_->port());
    ASSERT_TRUE(connection.send(c.request));
    auto response = connection.read();
    expectErrorAnswer(response, 431, "Request Header Fields Too Large");
    if (!response) continue;
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(connection.closedByPeer());
  }
  TestConnection connection(server_->port());
  ASSERT_TRUE(connection.send(line + "X-Big: " + std::string(60 * 1024, 'a') +
                              "\r\nContent-Length: 0\r\n\r\n"));
  expectErrorAnswer(connection.read(), 400, invalidRequestText);
}

// The first JSON value must end within the first mebibyte of body; a body
// whose value ends at its last allowed byte is served.
TEST_F(ClientBoundsTest, TheFirstValueMustEndWithinTheBodyBound) {
  ASSERT_EQ(limits::maxBodyBytes, mebibyte);
  const std::string url = upstream_.url("/a.gif");
  const std::string atBound = paddedBody(url, mebibyte);
  const std::string beyond = paddedBody(url, mebibyte + 1);
  struct Case {
    const char* name;
    std::string request;
    int status;  // 200: served
  };
  const Case cases[] = {
      {"ends at the last byte allowed", postRequest("/process", atBound), 200},
      {"ends one byte beyond", postRequest("/process", beyond), 413},
      {"chunked, ends at the last byte allowed",
       "POST /process HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(atBound, 10000),
       200},
      {"chunked, ends one byte beyond",
       "POST /process HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(beyond, 10000),
       413},
      {"white space beyond the bound",
       postRequest("/process", std::string(mebibyte + 10, ' ') + imgBody(url)), 413},
      {"a string that never ends, 256 MiB declared",
       "POST /process HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n{\"img\":\"" +
           std::string(mebibyte + 4096, 'u'),
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection connection(server_->port());
    ASSERT_TRUE(connection.send(c.request));
    auto response = connection.read();
    if (c.status == 200) {
      ASSERT_TRUE(response);
      EXPECT_EQ(response->StatusCode, 200);
      EXPECT_EQ(response->Body, "GIF89a");
      continue;
    }
    expectErrorAnswer(response, 413, "Request body too large");
    if (!response) continue;
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(connection.closedByPeer());
  }
  EXPECT_EQ(upstream_.requests().size(), 2u) << "only the bodies within the bound fetch";
}

std::unique_ptr<RunningServer> startWithBudget(std::shared_ptr<MemoryBudget> budget) {
  ServerOptions options{2, 1};
  options.Budget = std::move(budget);
  return startTestServer(options);
}

// Body bytes beyond the allowance are charged to the memory budget while the
// request lasts; without room for them the client hears 503.
TEST(BodyMemoryTest, LargeBodiesAreChargedAndRefusedWhenTheBudgetIsFull) {
  FakeUpstream upstream([](const SeenRequest&) { return okReply("image/gif", "GIF89a"); });
  const std::string url = upstream.url("/a.gif");
  // Bodies may hold a quarter of it, 512 KiB.
  constexpr std::uint64_t budgetBytes = 2 * mebibyte;
  auto budget = std::make_shared<MemoryBudget>(budgetBytes);
  auto server = startWithBudget(budget);
  ASSERT_TRUE(server);

  // Within the budget: served, and the charge given back afterwards.
  {
    auto response = testing::postOnce(server->port(), "/process", paddedBody(url, 400 * 1024));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Body, "GIF89a");
    EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; })) << budget->inUse();
  }
  // Beyond the share that bodies may hold: 503, and the connection closes.
  {
    TestConnection connection(server->port());
    ASSERT_TRUE(connection.send(postRequest("/process", paddedBody(url, 700 * 1024))));
    auto response = connection.read();
    expectErrorAnswer(response, 503, "Service Unavailable");
    EXPECT_TRUE(connection.closedByPeer());
    EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; })) << budget->inUse();
  }
  // A body within the allowance never asks the budget, and bodies being read
  // never leave the fetches without room: with the share that bodies may
  // hold taken, a small body is still served, and a larger one is refused.
  const std::uint64_t bodyShare = budgetBytes / limits::bodyShareDivisor;
  ASSERT_TRUE(budget->tryCharge(bodyShare));
  ASSERT_FALSE(budget->tryCharge(1));
  auto small =
      testing::postOnce(server->port(), "/process", paddedBody(url, limits::bodyAllowance));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Body, "GIF89a");
  auto refused = testing::postOnce(server->port(), "/process",
                                   paddedBody(url, limits::bodyAllowance + 2 * limits::bodySlice));
  expectErrorAnswer(refused, 503, "Service Unavailable");
  budget->giveBack(bodyShare);
  EXPECT_EQ(upstream.requests().size(), 2u);
}

// A large head is charged while it is read, the way a large body is: with
// room it is served, without room the client hears 503.
TEST(BodyMemoryTest, LargeHeadsAreChargedAndRefusedWhenTheBudgetIsFull) {
  FakeUpstream upstream([](const SeenRequest&) { return okReply("image/gif", "GIF89a"); });
  constexpr std::uint64_t budgetBytes = 2 * mebibyte;
  auto budget = std::make_shared<MemoryBudget>(budgetBytes);
  auto server = startWithBudget(budget);
  ASSERT_TRUE(server);
  const std::string body = "{\"img\":\"" + upstream.url("/a.gif") + "\"}";
  // Well below the header bound, far beyond what the buffer holds uncharged,
  // in fields each below the parser's bound for one field.
  std::string largeHead;
  for (char name : {'a', 'b', 'c'}) {
    largeHead += std::string("X-Large-") + name + ": " + std::string(32 * 1024, 'h') + "\r\n";
  }
  auto served = testing::postOnce(server->port(), "/process", body, largeHead);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Body, "GIF89a");
  EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; })) << budget->inUse();

  const std::uint64_t bodyShare = budgetBytes / limits::bodyShareDivisor;
  ASSERT_TRUE(budget->tryCharge(bodyShare));
  TestConnection connection(server->port());
  ASSERT_TRUE(connection.send(postRequest("/process", body, largeHead)));
  expectErrorAnswer(connection.read(), 503, "Service Unavailable");
  EXPECT_TRUE(connection.closedByPeer());
  budget->giveBack(bodyShare);
  EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; })) << budget->inUse();
  EXPECT_EQ(upstream.requests().size(), 1u);
}

// The charge ends once the body is decoded: the fetch that follows may wait
// for memory itself, and must find what the body held given back.
TEST(BodyMemoryTest, TheChargeEndsWithTheBody) {
  FakeUpstream upstream(
      [](const SeenRequest&) { return okReply("image/gif", "GIF89a", /*held=*/true); });
  auto budget = std::make_shared<MemoryBudget>(4 * mebibyte);
  auto server = startWithBudget(budget);
  ASSERT_TRUE(server);
  TestConnection connection(server->port());
  ASSERT_TRUE(
      connection.send(postRequest("/process", paddedBody(upstream.url("/a.gif"), 300 * 1024))));
  ASSERT_TRUE(eventually([&] { return upstream.requests().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return budget->inUse() == 0; })) << budget->inUse();
  upstream.releaseHeld();
  auto response = connection.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Body, "GIF89a");
}

}  // namespace
}  // namespace lumaro

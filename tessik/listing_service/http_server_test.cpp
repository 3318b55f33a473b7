#include "tessik/listing_service/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace tessik::listing {
namespace {

// A plain TCP connection to the server for sending hand-made bytes.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawConnection() { ::close(fd_); }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until the peer closes.
  std::string readAll() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0)
      text.append(chunk, static_cast<size_t>(n));
    return text;
  }
  // Reads until text holds needle.
  std::string readUntil(std::string_view needle) {
    std::string text;
    char chunk[4096];
    while (text.find(needle) == std::string::npos) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int fd_;
};

// Sends request on a connection of its own and returns all that came back
// before the server closed it.
std::string replyTo(std::uint16_t port, std::string_view request) {
  RawConnection connection(port);
  if (!request.empty()) connection.send(request);
  return connection.readAll();
}

HttpReply echo(const HttpRequest& r) {
  const std::string* agent = r.header("user-agent");
  return {formatReply(200, "OK", {},
                      r.Method + " " + std::string(r.originTarget()) + " [" + r.Body + "] " +
                          (agent ? *agent : "-") + ";")};
}

TEST(HttpServer, ServesSeveralRequestsOnOneConnection) {
  auto server = HttpServer::start(echo);
  ASSERT_TRUE(server) << server.error().message();
  RawConnection c((*server)->port());
  // Two requests in one packet, then one that asks to close.
  c.send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nUSER-AGENT: t/1\r\n\r\nabc"
      "GET http://example.test/b?q=1 HTTP/1.1\r\nHost: example.test\r\n\r\n");
  c.send("GET http://example.test HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string all = c.readAll();
  EXPECT_NE(all.find("POST /a [abc] t/1;"), std::string::npos) << all;
  EXPECT_NE(all.find("GET /b?q=1 [] -;"), std::string::npos) << all;
  EXPECT_NE(all.find("GET / [] -;"), std::string::npos) << all;
  EXPECT_EQ((*server)->connectionsAccepted(), 1);
}

TEST(HttpServer, RefusesWhatItCannotRead) {
  struct Case {
    const char* request;
    const char* expectedStatusLine;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  auto server = HttpServer::start(echo);
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    const std::string reply = replyTo((*server)->port(), c.request);
    EXPECT_EQ(reply.rfind(c.expectedStatusLine, 0), 0u) << c.request << "\n" << reply;
  }
}

// Answers with the sizes of what it was given, so that large requests get
// short replies.
HttpReply measure(const HttpRequest& r) {
  const std::string* padding = r.header("X");
  return {formatReply(200, "OK", {},
                      std::to_string(padding ? padding->size() : 0) + " and " +
                          std::to_string(r.Body.size()) + " bytes;")};
}

TEST(HttpServer, BoundsTheHeadAndTheBody) {
  // Beast holds the head to its bound give or take the request line's length,
  // as it depends on how the bytes arrive; so the cases keep a kilobyte away.
  const std::string requestLine = "GET / HTTP/1.1\r\n";
  const std::string otherFields = "Connection: close\r\nX: ";
  auto valueFilling = [&](size_t fieldBytes) {
    return fieldBytes - otherFields.size() - 4;  // the value's "\r\n" and the blank line
  };
  auto headWithFields = [&](size_t fieldBytes) {
    return requestLine + otherFields + std::string(valueFilling(fieldBytes), 'h') + "\r\n\r\n";
  };
  // The body is sent only when it is to be read: a refused request's unread
  // bytes could reset the connection before its answer is read.
  auto postOf = [](size_t bodyBytes, bool withBody) {
    return "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(bodyBytes) +
           "\r\n\r\n" + std::string(withBody ? bodyBytes : 0, 'b');
  };
  const std::string servedHead = "HTTP/1.1 200 OK\r\nContent-Length: ";
  struct Case {
    const char* name;
    std::string request;
    std::string expectedStart;
    std::string expectedEnd;
  };
  const Case cases[] = {
      {"head a kilobyte under the bound", headWithFields(maxRequestHeadBytes - 1024), servedHead,
       std::to_string(valueFilling(maxRequestHeadBytes - 1024)) + " and 0 bytes;"},
      {"head a kilobyte over the bound", headWithFields(maxRequestHeadBytes + 1024),
       "HTTP/1.1 400 Bad Request\r\n", "bad request\n"},
      {"body at the bound", postOf(maxRequestBodyBytes, true), servedHead,
       "0 and " + std::to_string(maxRequestBodyBytes) + " bytes;"},
      {"body a byte over the bound", postOf(maxRequestBodyBytes + 1, false),
       "HTTP/1.1 400 Bad Request\r\n", "bad request\n"},
  };
  auto server = HttpServer::start(measure);
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    const std::string reply = replyTo((*server)->port(), c.request);
    EXPECT_EQ(reply.rfind(c.expectedStart, 0), 0u) << c.name << "\n" << reply;
    EXPECT_TRUE(reply.ends_with(c.expectedEnd)) << c.name << "\n" << reply;
  }
}

TEST(HttpServer, ClosesAPeerThatStopsSendingAtTheDeadline) {
  struct Case {
    const char* name;
    std::string sent;
    std::string expectedReplies;  // everything received before the close
  };
  const std::string answered = formatReply(200, "OK", {}, "GET /a [] -;");
  const Case cases[] = {
      {"sends nothing", "", ""},
      {"half a head", "GET /a HTTP/1.1\r\nHost: x", ""},
      {"a short body", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"idle after an answer", "GET /a HTTP/1.1\r\n\r\n", answered},
  };
  // A deadline this short only ends the test sooner; without one, the reads
  // below would wait until the test's time-out.
  auto server = HttpServer::start(echo, 0, std::chrono::milliseconds(50));
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    EXPECT_EQ(replyTo((*server)->port(), c.sent), c.expectedReplies) << c.name;
  }
}

TEST(HttpServer, KeepsTheConnectionOnlyWhenTheClientMay) {
  struct Case {
    const char* first;
    bool secondAnswered;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET /a HTTP/1.0\r\n\r\n", false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  auto server = HttpServer::start(echo);
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    RawConnection connection((*server)->port());
    connection.send(c.first);
    EXPECT_NE(connection.readUntil(";").find("GET /a [] -;"), std::string::npos) << c.first;
    // Sent only after the first answer, so that a close cannot cut it short.
    connection.send("GET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
    const bool secondAnswered = connection.readAll().find("GET /b [] -;") != std::string::npos;
    EXPECT_EQ(secondAnswered, c.secondAnswered) << c.first;
  }
}

TEST(HttpServer, AHandlerThatThrowsGetsA500AndOthersAreStillServed) {
  auto server = HttpServer::start([](const HttpRequest& r) {
    if (r.originTarget() == "/throw") throw std::runtime_error("handler broke");
    return echo(r);
  });
  ASSERT_TRUE(server);
  const std::string reply = replyTo((*server)->port(), "GET /throw HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
  EXPECT_NE(replyTo((*server)->port(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n")
                .find("GET /x [] -;"),
            std::string::npos);
}

TEST(HttpServer, StopEndsHangingAndIdleConnections) {
  auto server = HttpServer::start([](const HttpRequest& r) {
    if (r.originTarget() == "/hang") return HttpReply{"HTTP/1.1 200 OK\r\n", AfterReply::hang};
    return echo(r);
  });
  ASSERT_TRUE(server);
  RawConnection hanging((*server)->port());
  hanging.send("GET /hang HTTP/1.1\r\n\r\n");
  EXPECT_EQ(hanging.readUntil("\r\n"), "HTTP/1.1 200 OK\r\n");
  RawConnection idle((*server)->port());
  idle.send("GET /x HTTP/1.1\r\n\r\n");
  idle.readUntil(";");
  (*server)->stop();
  EXPECT_EQ(hanging.readAll(), "");
  EXPECT_EQ(idle.readAll(), "");
}

TEST(FormatReply, CountsTheBody) {
  EXPECT_EQ(formatReply(302, "Found", {{"Location", "/x"}}, "moved"),
            "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 5\r\n\r\nmoved");
}

}  // namespace
}  // namespace tessik::listing

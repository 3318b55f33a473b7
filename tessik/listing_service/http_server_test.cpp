#include "tessik/listing_service/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

HttpReply echo(const HttpRequest& r) {
  const std::string* agent = r.header("user-agent");
  return {formatReply(200, "OK", {},
                      r.method + " " + std::string(r.originTarget()) + " [" + r.body + "] " +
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
    RawConnection connection((*server)->port());
    connection.send(c.request);
    const std::string reply = connection.readAll();
    EXPECT_EQ(reply.rfind(c.expectedStatusLine, 0), 0u) << c.request << "\n" << reply;
  }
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

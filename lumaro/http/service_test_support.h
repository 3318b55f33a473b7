// Helpers shared by the tests that run the whole service in-process.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lumaro/http/server.h"
#include "lumaro/testing/eventually.h"
#include "lumaro/testing/http_client.h"
#include "lumaro/testing/loopback_fetching.h"

namespace lumaro::testing {

inline std::string imgBody(const std::string& url) { return R"({"img":")" + url + R"("})"; }

// options with fetches allowed to reach the tests' loopback upstreams.
inline ServerOptions withLoopbackUpstreams(const ServerOptions& options) {
  ServerOptions allowed = options;
  allowed.Fetching = loopbackFetching(options.Fetching);
  return allowed;
}

// The service on loopback, on a free port, its fetches allowed to reach
// loopback upstreams; null (and a failure) when it cannot start.
inline std::unique_ptr<RunningServer> startTestServer(ServerOptions options = {2, 1}) {
  auto server = startServer("127.0.0.1", 0, withLoopbackUpstreams(options));
  if (!server) ADD_FAILURE() << server.error().message();
  return server ? std::move(server.value()) : nullptr;
}

// Checks an error answer to the header and byte.
inline void expectErrorAnswer(const std::optional<RawResponse>& response, int status,
                              std::string_view message) {
  ASSERT_TRUE(response.has_value()) << "no answer, expected " << message;
  EXPECT_EQ(response->StatusCode, status) << message;
  EXPECT_EQ(response->Body, std::string(message) + "\n");
  EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->header("X-Content-Type-Options"), "nosniff");
  for (const auto& [name, value] : response->Headers) {
    EXPECT_TRUE(name == "Content-Type" || name == "X-Content-Type-Options" ||
                name == "Content-Length" || name == "Connection")
        << "unexpected header " << name << ": " << value;
  }
}

// A client socket for tests that watch how the server ends a connection,
// without ever blocking for longer than they say.
class WatchedClient {
 public:
  explicit WatchedClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) closeNow();
  }
  ~WatchedClient() { closeNow(); }
  WatchedClient(const WatchedClient&) = delete;
  WatchedClient& operator=(const WatchedClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False once the server has closed its side.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // True when the server ends the connection (an orderly close or a reset)
  // within bound; what it sends before is kept in received().
  bool closedWithin(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      if (!readFor(left)) return true;
    }
  }
  // True when received() holds needle within bound.
  bool receivedWithin(std::string_view needle, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (received_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() < 0 || !readFor(left)) return false;
    }
    return true;
  }
  const std::string& received() const { return received_; }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Leaves with a reset instead of an orderly close.
  void reset() {
    linger abrupt{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    closeNow();
  }
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The port this end is bound to.
  unsigned short localPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  // Waits up to bound for bytes and keeps what one receive brings, at most
  // 64 KiB; false once the connection has ended.
  bool readFor(std::chrono::milliseconds bound) {
    pollfd watched{fd_, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(bound.count())) <= 0) return true;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

 private:

  int fd_;
  std::string received_;
};

}  // namespace lumaro::testing

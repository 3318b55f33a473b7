// A raw HTTP/1.1 client for tests: sends exact bytes, parses answers strictly.
#include "lumaro/testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace lumaro::testing {

// Sends request bytes unchanged over a blocking loopback socket and parses the answers out of one
// buffer per connection. read() takes the head and then the body from buffer_, calling fill() only
// when it needs more, so bytes past one answer stay for the next read(). postOnce() chains
// connect, postRequest(), send() and read() on a connection that lasts for one exchange. Socket
// failures come back as false or an empty optional.
bool RawResponse::hasHeader(std::string_view name) const {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& entry : Headers) {
    const std::string& key = entry.first;
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) same = lower(key[i]) == lower(name[i]);
    if (same) return true;
  }
  return false;
}

TestConnection::TestConnection(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // After a failed connect fd_ must be -1: connected() tests it, and the destructor would
  // otherwise close the descriptor a second time.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TestConnection::~TestConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool TestConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void TestConnection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool TestConnection::fill() {
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Leftover bytes give false at once; otherwise this blocks until data or the end arrives, and data
// that arrives stays in buffer_ for read().
bool TestConnection::closedByPeer() { return buffer_.empty() && !fill(); }

std::optional<RawResponse> TestConnection::read(bool forHead) {
  std::size_t headerEnd;
  while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  RawResponse response;
  std::string head = buffer_.substr(0, headerEnd);
  buffer_.erase(0, headerEnd + 4);
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long, with the status code starting at offset 9.
  if (statusLine.size() < 12 || statusLine.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  response.StatusCode = std::atoi(statusLine.c_str() + 9);
  while (lineEnd != std::string::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
    response.Headers.emplace_back(line.substr(0, colon),
                                  valueStart == std::string::npos ? "" : line.substr(valueStart));
  }
  // Waiting for a body here could block on an open connection. A 1xx answer is returned by itself,
  // so the final answer takes another read().
  if (forHead || response.StatusCode / 100 == 1 || response.StatusCode == 204) return response;

  if (findHeader(response.Headers, "Transfer-Encoding") == "chunked") {
    while (true) {
      std::size_t sizeEnd;
      while ((sizeEnd = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      std::size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
      buffer_.erase(0, sizeEnd + 2);
      // The extra 2 is the CRLF after the data: a size line of "1a" waits for 28 bytes, adds 26 to
      // Body and erases 28.
      while (buffer_.size() < size + 2) {
        if (!fill()) return std::nullopt;
      }
      response.Body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) return response;
    }
  }
  std::string length = findHeader(response.Headers, "Content-Length");
  if (length.empty()) {
    while (fill()) {
    }
    response.Body = std::move(buffer_);
    // A moved-from string has unspecified contents, and closedByPeer() relies on buffer_ being
    // empty.
    buffer_.clear();
    return response;
  }
  std::size_t size = std::strtoul(length.c_str(), nullptr, 10);
  while (buffer_.size() < size) {
    if (!fill()) return std::nullopt;
  }
  response.Body = buffer_.substr(0, size);
  buffer_.erase(0, size);
  return response;
}

std::string postRequest(std::string_view path, std::string_view body,
                        std::string_view extraHeaders) {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: lumaro\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Copied as is, so each header line in it must bring its own CRLF; the next append adds the
  // blank line that ends the head.
  request += extraHeaders;
  request += "\r\n";
  request += body;
  return request;
}

std::optional<RawResponse> postOnce(unsigned short port, std::string_view path,
                                    std::string_view body, std::string_view extraHeaders) {
  TestConnection connection(port);
  if (!connection.connected() || !connection.send(postRequest(path, body, extraHeaders))) {
    return std::nullopt;
  }
  return connection.read();
}

}  // namespace lumaro::testing

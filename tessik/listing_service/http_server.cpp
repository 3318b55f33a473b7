// A minimal HTTP/1.1 server for the local listing service and for tests.
#include "tessik/listing_service/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessik::listing {
namespace {

// Bounds on what a client may send, so a confused peer cannot make the
// service hold unbounded memory.
constexpr size_t maxHeadBytes = 64 * 1024;
constexpr size_t maxBodyBytes = 1024 * 1024;
constexpr int listenBacklog = 64;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads from fd into buffer until it holds at least size bytes.
bool fill(int fd, std::string& buffer, size_t size) {
  char chunk[16 * 1024];
  while (buffer.size() < size) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Parses the head (request line and headers, without the blank line).
bool parseHead(std::string_view head, HttpRequest& request) {
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  const size_t firstSpace = requestLine.find(' ');
  const size_t lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return false;
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  request.version = requestLine.substr(lastSpace + 1);
  while (lineEnd != std::string_view::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return true;
}

enum class ReadOutcome { request, closed, malformed, lengthRequired };

// Reads one request from fd; buffer carries bytes already received beyond
// the previous request.
ReadOutcome readRequest(int fd, std::string& buffer, HttpRequest& request) {
  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > maxHeadBytes) return ReadOutcome::malformed;
    if (!fill(fd, buffer, buffer.size() + 1)) return ReadOutcome::closed;
  }
  request.head = buffer.substr(0, headEnd + 4);
  if (!parseHead(std::string_view(buffer).substr(0, headEnd), request)) {
    return ReadOutcome::malformed;
  }
  if (request.header("Transfer-Encoding") != nullptr) return ReadOutcome::lengthRequired;
  size_t bodyLength = 0;
  if (const std::string* length = request.header("Content-Length")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(length->c_str(), &end, 10);
    if (length->empty() || *end != '\0' || errno != 0 || parsed > maxBodyBytes ||
        !std::isdigit(static_cast<unsigned char>(length->front()))) {
      return ReadOutcome::malformed;
    }
    bodyLength = static_cast<size_t>(parsed);
  }
  const size_t bodyStart = headEnd + 4;
  if (!fill(fd, buffer, bodyStart + bodyLength)) return ReadOutcome::closed;
  request.body = buffer.substr(bodyStart, bodyLength);
  buffer.erase(0, bodyStart + bodyLength);
  return ReadOutcome::request;
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

std::string_view HttpRequest::originTarget() const {
  std::string_view t = target;
  if (const size_t scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
    t.remove_prefix(scheme + 3);
    const size_t path = t.find('/');
    return path == std::string_view::npos ? std::string_view("/") : t.substr(path);
  }
  return t;
}

std::string formatReply(int status, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [key, value] : headers) reply += key + ": " + value + "\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply += body;
  return reply;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpHandler handler, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, listenBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    return Error(std::string("listen: ") + std::strerror(error));
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::unique_ptr<HttpServer> server(
      new HttpServer(std::move(handler), fd, ntohs(address.sin_port)));
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

HttpServer::HttpServer(HttpHandler handler, int listenFd, std::uint16_t port)
    : handler_(std::move(handler)), listenFd_(listenFd), port_(port) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::connectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void HttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Shutting a socket down wakes a thread blocked in accept or recv on it.
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& thread : connectionThreads_) thread.join();
  ::close(listenFd_);
}

void HttpServer::acceptLoop() {
  while (true) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    ++accepted_;
    openFds_.push_back(fd);
    connectionThreads_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void HttpServer::waitForStop() {
  std::unique_lock lock(mutex_);
  stopped_.wait(lock, [this] { return stopping_; });
}

void HttpServer::serveConnection(int fd) {
  std::string buffer;
  while (true) {
    HttpRequest request;
    const ReadOutcome got = readRequest(fd, buffer, request);
    if (got == ReadOutcome::closed) break;
    if (got == ReadOutcome::malformed) {
      sendAll(fd, formatReply(400, "Bad Request", {{"Connection", "close"}}, "bad request\n"));
      break;
    }
    if (got == ReadOutcome::lengthRequired) {
      // Clients of this service always know their body's length up front.
      sendAll(fd,
              formatReply(411, "Length Required", {{"Connection", "close"}}, "length required\n"));
      break;
    }
    const std::string* connection = request.header("Connection");
    const bool clientCloses = (connection != nullptr && equalsIgnoringCase(*connection, "close")) ||
                              request.version != "HTTP/1.1";
    const HttpReply answer = handler_(request);
    if (!sendAll(fd, answer.bytes)) break;
    if (answer.after == AfterReply::hang) {
      waitForStop();
      break;
    }
    if (answer.after == AfterReply::close || clientCloses) break;
  }
  std::lock_guard lock(mutex_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

}  // namespace tessik::listing

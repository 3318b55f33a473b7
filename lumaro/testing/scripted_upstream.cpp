// An upstream on 127.0.0.1 that answers by a script of bytes and waits.
#include "lumaro/testing/scripted_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lumaro::testing {

// One thread accepts connections and gives each a worker, which reads a request head, asks
// scriptFor_ about its target and plays the script into the socket. The stop pipe never carries a
// byte: the threads poll its read end beside their socket, so closing the write end ends their
// waits. A connection serves one request, then its worker closes it.
ScriptedUpstream::ScriptedUpstream(std::function<UpstreamScript(const std::string&)> scriptFor)
    : scriptFor_(std::move(scriptFor)) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return;
  stopRead_ = pipeFds[0];
  stopWrite_ = pipeFds[1];
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // sin_port is still zero here, so bind picks a free port and getsockname writes it back into
  // address.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  if (stopWrite_ >= 0) ::close(stopWrite_);  // every poll on stopRead_ wakes
  // The acceptor goes first because it alone adds to workers_; after that the vector can be walked
  // without the mutex. The polled descriptors close only once no thread uses them.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopRead_ >= 0) ::close(stopRead_);
}

std::string ScriptedUpstream::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool ScriptedUpstream::stopsWithin(std::chrono::milliseconds span, int clientFd) {
  pollfd watched[2] = {{stopRead_, POLLIN, 0}, {clientFd, POLLIN, 0}};
  const int timeout = span.count() < 0 ? -1 : static_cast<int>(span.count());
  // poll returns 0 when the span runs out, so a quiet wait gives false.
  return ::poll(watched, clientFd >= 0 ? 2 : 1, timeout) > 0;
}

bool ScriptedUpstream::sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd watched[2] = {{fd, POLLOUT, 0}, {stopRead_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 || watched[1].revents != 0) return false;
    // MSG_DONTWAIT returns a full socket to the poll above, where a stop is noticed; MSG_NOSIGNAL
    // turns a departed client into an error instead of a SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ScriptedUpstream::acceptLoop() {
  for (;;) {
    pollfd watched[2] = {{listenFd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 || watched[1].revents != 0) return;
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void ScriptedUpstream::serve(int fd) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 || watched[1].revents != 0) return;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  // For "GET /a HTTP/1.1", from is 4 and the next space is at 6, so target is "/a".
  const std::size_t from = request.find(' ') + 1;
  const std::string target = request.substr(from, request.find(' ', from) - from);
  const UpstreamScript script = scriptFor_(target);
  for (const ScriptedPiece& piece : script.Pieces) {
    if (piece.After.count() > 0 && stopsWithin(piece.After)) return;
    if (!sendAll(fd, piece.Bytes)) return;
  }
  // Only a failed send leaves this loop, so Hang has no say after Endless; a piece cut short is
  // not counted.
  while (!script.Endless.empty()) {
    if (!sendAll(fd, script.Endless)) return;
    endlessSent_ += script.Endless.size();
  }
  if (script.Hang) stopsWithin(std::chrono::milliseconds(-1), fd);
}

}  // namespace lumaro::testing

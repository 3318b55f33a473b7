// A local upstream for load and fault runs: serves files, sized bodies,
// statuses and misbehaving answers on 127.0.0.1, one thread per connection.
//
//   fault_upstream DIR [LIFETIME_SECONDS]
// prints "port N" once listening and exits by itself after the lifetime.
//
// Paths (GET; anything after '?' is ignored):
//   /file/NAME            200, the bytes of DIR/NAME, image/webp for *.webp
//   /relay/N              200, N bytes of 'r', Content-Type image/x-relay
//   /status/CODE          CODE with a short body
//   /gzip                 200, a correct gzip body of 4096 bytes of 'z'
//   /bad-gzip             200, Content-Encoding gzip, body not gzip
//   /short                200, announces 1000 bytes, sends 10, closes
//   /reset-before-headers reads the request, then resets the connection
//   /reset-mid-body       announces 100000 bytes, sends half, resets
//   /drip/N               200, N bytes (at most maxDripBytes), one per second
//   /hang/S               says nothing for S seconds (at most maxHangSeconds)
//                         or until the client goes away, then closes
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "scripts/load/tools/tool_sockets.h"

namespace {

// A run that is forgotten still ends: the process exits after this long
// unless the command line names a shorter lifetime.
constexpr int defaultLifetimeSeconds = 900;
// Drip and hang are bounded so that no connection outlives a test run.
constexpr long maxDripBytes = 120;
constexpr long maxHangSeconds = 600;
// Request heads from libcurl are a few hundred bytes; more is not a client of ours.
constexpr size_t maxHeadBytes = 64 * 1024;
// Relayed bodies are made on demand; this keeps a typo from asking for gigabytes.
constexpr long maxRelayBytes = 64L * 1024 * 1024;

std::string fileDir;
std::mutex fileCacheMutex;
std::map<std::string, std::string> fileCache;

// Closing with a zero linger time sends a reset instead of an orderly end.
void resetConnection(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Waits up to timeoutMs for the peer to close (or send); true when it has.
bool peerGone(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

long numberAfter(std::string_view path, std::string_view prefix, long fallback) {
  std::string_view rest = path.substr(prefix.size());
  long value = fallback;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  (void)end;
  return ec == std::errc() ? value : fallback;
}

std::string answer(int status, std::string_view contentType, std::string_view body,
                   std::string_view extraHeaders = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

std::string gzipOf(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::string* cachedFile(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return nullptr;
  std::lock_guard lock(fileCacheMutex);
  auto found = fileCache.find(name);
  if (found != fileCache.end()) return &found->second;
  std::ifstream in(fileDir + "/" + name, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return &fileCache.emplace(name, std::move(bytes)).first->second;
}

enum class After { keepAlive, close, alreadyClosed };

After serveOne(int fd, std::string_view path) {
  if (path.starts_with("/file/")) {
    std::string name(path.substr(6));
    const std::string* bytes = cachedFile(name);
    if (!bytes)
      return sendAll(fd, answer(404, "text/plain", "no such file\n")) ? After::keepAlive
                                                                      : After::close;
    std::string_view type = name.ends_with(".webp") ? "image/webp" : "application/octet-stream";
    return sendAll(fd, answer(200, type, *bytes)) ? After::keepAlive : After::close;
  }
  if (path.starts_with("/relay/")) {
    long size = std::min(numberAfter(path, "/relay/", 0), maxRelayBytes);
    std::string body(static_cast<size_t>(std::max(0L, size)), 'r');
    return sendAll(fd, answer(200, "image/x-relay", body)) ? After::keepAlive : After::close;
  }
  if (path.starts_with("/status/")) {
    int status = static_cast<int>(numberAfter(path, "/status/", 500));
    return sendAll(fd, answer(status, "text/plain", "upstream status\n")) ? After::keepAlive
                                                                          : After::close;
  }
  if (path == "/gzip") {
    return sendAll(fd, answer(200, "image/x-relay", gzipOf(std::string(4096, 'z')),
                              "Content-Encoding: gzip\r\n"))
               ? After::keepAlive
               : After::close;
  }
  if (path == "/bad-gzip") {
    std::string broken = gzipOf(std::string(4096, 'z'));
    // Keeps the gzip magic so the client starts inflating, then breaks the stream.
    for (size_t i = 10; i < broken.size(); ++i) broken[i] = static_cast<char>(0xff);
    return sendAll(fd, answer(200, "image/x-relay", broken, "Content-Encoding: gzip\r\n"))
               ? After::keepAlive
               : After::close;
  }
  if (path == "/short") {
    sendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: image/x-relay\r\nContent-Length: 1000\r\n\r\n"
            "0123456789");
    return After::close;
  }
  if (path == "/reset-before-headers") {
    resetConnection(fd);
    return After::alreadyClosed;
  }
  if (path == "/reset-mid-body") {
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/x-relay\r\nContent-Length: 100000\r\n\r\n");
    sendAll(fd, std::string(50000, 'm'));
    resetConnection(fd);
    return After::alreadyClosed;
  }
  if (path.starts_with("/drip/")) {
    long size = std::clamp(numberAfter(path, "/drip/", 5), 0L, maxDripBytes);
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/x-relay\r\nContent-Length: " +
                         std::to_string(size) + "\r\n\r\n")) {
      return After::close;
    }
    for (long i = 0; i < size; ++i) {
      if (peerGone(fd, 1000)) return After::close;
      if (!sendAll(fd, "d")) return After::close;
    }
    return After::keepAlive;
  }
  if (path.starts_with("/hang/")) {
    long seconds = std::clamp(numberAfter(path, "/hang/", 10), 0L, maxHangSeconds);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (peerGone(fd, 500)) break;
    }
    return After::close;
  }
  return sendAll(fd, answer(404, "text/plain", "unknown path\n")) ? After::keepAlive : After::close;
}

void serveConnection(int fd) {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > maxHeadBytes) return (void)::close(fd);
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return (void)::close(fd);
      buffer.append(chunk, static_cast<size_t>(got));
    }
    std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);
    size_t firstSpace = head.find(' ');
    size_t secondSpace = head.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
      return (void)::close(fd);
    }
    std::string_view path(head.data() + firstSpace + 1, secondSpace - firstSpace - 1);
    path = path.substr(0, path.find('?'));
    After after = serveOne(fd, path);
    if (after == After::alreadyClosed) return;
    if (after == After::close) return (void)::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fault_upstream DIR [LIFETIME_SECONDS]\n");
    return 2;
  }
  fileDir = argv[1];
  int lifetime = argc > 2 ? std::atoi(argv[2]) : defaultLifetimeSeconds;
  if (lifetime <= 0) lifetime = defaultLifetimeSeconds;

  const int listener = listenOnLoopback("fault_upstream");
  if (listener < 0) return 1;
  exitAfter(lifetime);

  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(serveConnection, fd).detach();
  }
}

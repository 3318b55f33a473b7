// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: upstreams and proxies.
#include "lumaro/testing/fake_upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lumaro::testing {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// send() may take only part of the bytes, so the loop continues with the rest. MSG_NOSIGNAL turns
// a write to a closed connection into an error; otherwise SIGPIPE would end the whole test
// process.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for data on fd or a wake-up; false on wake-up, close or error.
bool readMore(int fd, int wakeFd, std::string& buffer) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  // The wake-up wins even when data is waiting too, so a busy client cannot delay shutdown.
  if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

const char* reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// Returns the first match. An absent header and one with an empty value both give "".
std::string findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (sameIgnoringCase(key, name)) return value;
  }
  return {};
}

FakeUpstream::FakeUpstream(Handler handler, std::string_view ipv4, unsigned short port)
    : handler_(std::move(handler)), ip_(ipv4) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::abort();
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  // A second pipe, because releasing held replies must not stop the server as the wake pipe does.
  if (::pipe(pipeFds) != 0) std::abort();
  releaseRead_ = pipeFds[0];
  releaseWrite_ = pipeFds[1];
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip_.c_str(), &addr.sin_addr) != 1) std::abort();
  addr.sin_port = htons(port);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 1024) != 0) {
    std::abort();
  }
  // With port 0 the kernel picks a free port, so the real number has to be read back from the
  // socket.
  socklen_t length = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  // Started last, when every descriptor is ready. The socket already listens, so a client may
  // connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The byte in the wake pipe is never read, so it wakes the acceptor and every waiting worker
// alike. The acceptor is joined first: it alone adds to workers_ and openFds_, so both lists stop
// growing before they are walked. The pipes are closed last because workers poll them until they
// end.
FakeUpstream::~FakeUpstream() {
  char byte = 0;
  (void)!::write(wakeWrite_, &byte, 1);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // A worker blocked in send() does not watch the wake pipe; shutting its socket down makes the
    // call fail. The lock is released before the joins because each worker takes it on its way
    // out.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  ::close(releaseRead_);
  ::close(releaseWrite_);
}

std::string FakeUpstream::url(std::string_view path) const {
  return "http://" + address() + std::string(path);
}

std::string FakeUpstream::address() const { return ip_ + ":" + std::to_string(port_); }

// There is no way back: a reply marked Held after this call is sent without waiting.
void FakeUpstream::releaseHeld() {
  // The byte is never read, so the pipe stays readable for every held reply.
  char byte = 0;
  (void)!::write(releaseWrite_, &byte, 1);
}

// Returns a copy made under the lock, so a test can walk it while workers go on recording.
std::vector<SeenRequest> FakeUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeUpstream::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    {
      std::lock_guard lock(mutex_);
      // Registered before its worker starts, so the worker's removal at the end always finds the
      // entry.
      openFds_.push_back(fd);
    }
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Runs on one thread per connection and answers its requests in turn. Bytes beyond the current
// request stay in buffer and begin the next one, so pipelined requests work.
void FakeUpstream::serve(int fd) {
  std::string buffer;
  bool reset = false;
  while (true) {
    std::size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, wakeRead_, buffer)) goto done;
    }
    {
      SeenRequest request;
      request.Head = buffer.substr(0, headerEnd + 4);
      std::string_view head(buffer.data(), headerEnd);
      std::size_t lineEnd = head.find("\r\n");
      std::string_view requestLine = head.substr(0, lineEnd);
      std::size_t space1 = requestLine.find(' ');
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
      // position 4.
      std::size_t space2 = requestLine.find(' ', space1 + 1);
      request.Method = requestLine.substr(0, space1);
      request.Target = requestLine.substr(space1 + 1, space2 - space1 - 1);
      while (lineEnd != std::string_view::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line = head.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        std::size_t colon = line.find(':');
        // Skipping is possible because lineEnd has already moved on to the next line.
        if (colon == std::string_view::npos) continue;
        request.Headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
      }
      // Without the header, strtoul reads "" as 0 and the body is empty.
      std::size_t bodyLength = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
      // head and the views cut from it point into buffer, so nothing may use them after this
      // erase.
      buffer.erase(0, headerEnd + 4);
      while (buffer.size() < bodyLength) {
        if (!readMore(fd, wakeRead_, buffer)) goto done;
      }
      request.Body = buffer.substr(0, bodyLength);
      buffer.erase(0, bodyLength);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs and before any holding, so a test can see a request
        // whose reply is still held.
        requests_.push_back(request);
      }

      // Called without the lock, so handlers of different connections may run at the same time.
      UpstreamReply reply = handler_(request);
      if (reply.Held) {
        pollfd fds[2] = {{releaseRead_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) goto done;
      }
      // Raw bytes replace the whole reply, status line included. Combined with Hang, they are sent
      // first and the connection then stays open and silent.
      if (reply.UseRaw) writeAll(fd, reply.Raw);
      if (reply.UseRaw && reply.Reset) {
        // A zero linger time makes close() send a reset.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        reset = true;
        goto done;
      }
      // Only the destructor ends this wait; a client that hangs up does not.
      if (reply.Hang) {
        pollfd wake{wakeRead_, POLLIN, 0};
        ::poll(&wake, 1, -1);
      }
      if (reply.UseRaw || reply.Hang) goto done;
      std::string out = "HTTP/1.1 " + std::to_string(reply.StatusCode) + " " +
                        reasonFor(reply.StatusCode) + "\r\n";
      bool framed = false;
      for (const auto& [name, value] : reply.Headers) {
        out += name + ": " + value + "\r\n";
        if (sameIgnoringCase(name, "Content-Length") ||
            sameIgnoringCase(name, "Transfer-Encoding")) {
          // A length or encoding set by the test is left alone, even if it contradicts the body,
          // so badly framed replies can be scripted.
          framed = true;
        }
      }
      if (reply.AddContentLength && !framed) {
        out += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
      }
      if (reply.Close) out += "Connection: close\r\n";
      out += "\r\n";
      // A reply to HEAD keeps the Content-Length of the body but leaves the body out.
      if (request.Method != "HEAD") out += reply.Body;
      if (!writeAll(fd, out) || reply.Close) goto done;
    }
  }
done:
  // Skipped for a reset, since shutdown() would first end the connection in the orderly way.
  if (!reset) ::shutdown(fd, SHUT_RDWR);
  // Removal and close() share one lock, so the destructor cannot shut down a descriptor number
  // that has been closed and reused.
  std::lock_guard lock(mutex_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

UpstreamReply okReply(std::string contentType, std::string body, bool held) {
  UpstreamReply reply;
  reply.Headers = {{"Content-Type", std::move(contentType)}};
  reply.Body = std::move(body);
  reply.Held = held;
  return reply;
}

std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so the single deflate call with Z_FINISH can
  // complete; resize then cuts the string to the bytes written.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace lumaro::testing

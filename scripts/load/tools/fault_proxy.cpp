// An HTTP proxy for crawler fault runs: forwards each request to one local
// listing service, except the requests it was told to break.
//
//   fault_proxy TARGET_PORT LIFETIME_SECONDS FAULT@N...
// prints "port N" once listening. Requests are numbered from 1 in the order
// they arrive; FAULT@N breaks request N with one of
//   500      answer 500 without asking the listing service
//   drop     forward, then cut the answer off in the middle of its body
//   badgzip  answer 200 with "Content-Encoding: gzip" and a body that is not
//   loop     answer 302 to a path that redirects to itself for ever
//   hang     say nothing until the client goes away (at most maxHangSeconds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "scripts/load/tools/tool_sockets.h"

namespace {

// The crawler gives up on an exchange after two minutes; a hang a little
// longer than that covers it, and still ends by itself.
constexpr int maxHangSeconds = 150;
// Listing request heads and forms are small.
constexpr size_t maxRequestBytes = 1 << 20;
const std::string loopPath = "/redirect-loop";

unsigned short targetPort = 0;
std::map<long, std::string> faults;
std::atomic<long> requestCount{0};

std::string headerValue(std::string_view head, std::string_view name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return {};
}

// Reads one request (head and Content-Length body); empty when the client left.
std::string readRequest(int fd, std::string& buffer) {
  char chunk[8192];
  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > maxRequestBytes) return {};
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return {};
    buffer.append(chunk, static_cast<size_t>(got));
  }
  size_t bodyLength =
      std::strtoul(headerValue(buffer.substr(0, headEnd), "Content-Length").c_str(), nullptr, 10);
  size_t total = headEnd + 4 + bodyLength;
  if (total > maxRequestBytes) return {};
  while (buffer.size() < total) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return {};
    buffer.append(chunk, static_cast<size_t>(got));
  }
  std::string request = buffer.substr(0, total);
  buffer.erase(0, total);
  return request;
}

// The request with an origin-form target and a connection that closes.
std::string forwardForm(const std::string& request) {
  size_t lineEnd = request.find("\r\n");
  std::string line = request.substr(0, lineEnd);
  size_t targetStart = line.find(' ') + 1;
  size_t targetEnd = line.find(' ', targetStart);
  std::string target = line.substr(targetStart, targetEnd - targetStart);
  if (target.starts_with("http://")) {
    size_t path = target.find('/', 7);
    target = path == std::string::npos ? "/" : target.substr(path);
  }
  std::string out = line.substr(0, targetStart) + target + line.substr(targetEnd) + "\r\n";
  std::string_view rest(request);
  rest.remove_prefix(lineEnd + 2);
  size_t headEnd = rest.find("\r\n\r\n");
  std::string_view headers = rest.substr(0, headEnd + 2);
  size_t at = 0;
  while (at < headers.size()) {
    size_t end = headers.find("\r\n", at);
    std::string_view header = headers.substr(at, end - at);
    if (strncasecmp(header.data(), "Connection:", 11) != 0 &&
        strncasecmp(header.data(), "Proxy-Connection:", 17) != 0) {
      out += std::string(header) + "\r\n";
    }
    at = end + 2;
  }
  out += "Connection: close\r\n\r\n";
  out += rest.substr(headEnd + 4);
  return out;
}

// The listing service's whole answer, read until it closes; empty on failure.
std::string askTarget(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(targetPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      sendAll(fd, forwardForm(request))) {
    char chunk[65536];
    ssize_t got;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
      answer.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  return answer;
}

std::string reply(int status, std::string_view extraHeaders, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extraHeaders) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

void hang(int fd) {
  pollfd p{fd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(maxHangSeconds);
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 500) > 0) {
      char byte;
      if (::recv(fd, &byte, 1, MSG_PEEK) <= 0) return;
    }
  }
}

void serve(int fd) {
  std::string buffer;
  for (;;) {
    std::string request = readRequest(fd, buffer);
    if (request.empty()) break;
    std::string_view firstLine(request.data(), request.find("\r\n"));
    if (firstLine.find(loopPath) != std::string_view::npos) {
      // Every hop of the loop answers with the next one.
      sendAll(fd, reply(302, "Location: http://listing.invalid" + loopPath + "\r\n", ""));
      break;
    }
    long number = ++requestCount;
    auto fault = faults.find(number);
    std::string kind = fault == faults.end() ? "" : fault->second;
    if (!kind.empty()) std::fprintf(stderr, "fault_proxy: request %ld: %s\n", number, kind.c_str());
    if (kind == "500") {
      sendAll(fd, reply(500, "Content-Type: text/plain\r\n", "broken on purpose\n"));
    } else if (kind == "badgzip") {
      sendAll(fd, reply(200, "Content-Type: text/html\r\nContent-Encoding: gzip\r\n",
                        std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) +
                            std::string(200, '\xff')));
    } else if (kind == "loop") {
      sendAll(fd, reply(302, "Location: http://listing.invalid" + loopPath + "\r\n", ""));
    } else if (kind == "hang") {
      hang(fd);
    } else {
      std::string answer = askTarget(request);
      if (answer.empty()) break;
      if (kind == "drop") {
        size_t bodyStart = answer.find("\r\n\r\n");
        bodyStart = bodyStart == std::string::npos ? 0 : bodyStart + 4;
        answer.resize(bodyStart + (answer.size() - bodyStart) / 2);
      }
      sendAll(fd, answer);
    }
    break;  // one exchange per connection keeps the forwarding simple
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fault_proxy TARGET_PORT LIFETIME_SECONDS FAULT@N...\n");
    return 2;
  }
  targetPort = static_cast<unsigned short>(std::atoi(argv[1]));
  int lifetime = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    std::string plan = argv[i];
    size_t at = plan.find('@');
    if (at == std::string::npos) return 2;
    faults[std::atol(plan.c_str() + at + 1)] = plan.substr(0, at);
  }
  const int listener = listenOnLoopback("fault_proxy");
  if (listener < 0) return 1;
  exitAfter(lifetime > 0 ? lifetime : 900);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::thread(serve, fd).detach();
  }
}

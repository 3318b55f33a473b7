// A minimal HTTP/1.1 server for the local listing service and for tests:
// one thread per connection, keep-alive, replies given as raw bytes so that
// broken answers can be sent on purpose.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tessik/result.h"

namespace tessik::listing {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: origin form ("/p?q") or absolute form ("http://h/p")
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string head;  // request line and header lines exactly as received

  // The first header of that name (ASCII case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
  // The target's path and query, with any scheme and authority removed.
  std::string_view originTarget() const;
};

// What the connection does once the reply's bytes are sent.
enum class AfterReply {
  keepOpen,  // read the next request
  close,     // close the connection
  hang,      // send nothing more and never close until the server stops
};

struct HttpReply {
  std::string bytes;
  AfterReply after = AfterReply::keepOpen;
};

// Builds a complete reply with a Content-Length for body.
std::string formatReply(int status, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body);

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port) and serves on threads of
  // its own until stopped. Errors for a socket that cannot be opened.
  static Result<std::unique_ptr<HttpServer>> start(HttpHandler handler, std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connectionsAccepted() const;
  // Closes the listener and every connection, and joins all threads.
  void stop();

 private:
  HttpServer(HttpHandler handler, int listenFd, std::uint16_t port);
  void acceptLoop();
  void serveConnection(int fd);
  // Waits until the server stops; used by hanging replies.
  void waitForStop();

  HttpHandler handler_;
  int listenFd_;
  std::uint16_t port_;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::vector<int> openFds_;
  std::vector<std::thread> connectionThreads_;
};

}  // namespace tessik::listing

// A small HTTP/1.1 server for the local listing service and for tests:
// Beast reads the requests, keep-alive included, and replies go out as the
// handler's raw bytes so that broken answers can be sent on purpose.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessik/result.h"

namespace tessik::listing {

// Bounds on what a client may send, so that a confused peer can make the
// server hold neither unbounded memory nor a connection for ever.
// A listing request's head is a few hundred bytes; 64 KiB is more than
// common servers take, so no real client is refused. Beast holds a head to
// it give or take the request line's length.
inline constexpr std::uint32_t maxRequestHeadBytes = 64 * 1024;
// The listing form is under 50 bytes; 1 MiB leaves tests room to post more.
inline constexpr std::uint64_t maxRequestBodyBytes = 1024 * 1024;
// How long one request may take to arrive, counted from when the server
// starts waiting for it (on a kept-alive connection, from the last reply),
// and how long one reply may take to leave. A local client sends a request
// at once; 60 s is nginx's wait for a request head. A kept-alive client that
// pauses longer finds the connection closed and opens another.
inline constexpr std::chrono::milliseconds defaultIoDeadline{60000};

struct HttpRequest {
  std::string Method;
  std::string Target;  // as sent: origin form ("/p?q") or absolute form ("http://h/p")
  std::string Version;
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order received
  std::string Body;
  std::string Head;  // request line and header lines as parsed, for test traces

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
  std::string Bytes;
  AfterReply After = AfterReply::keepOpen;
};

// Builds a complete reply with a Content-Length for body.
std::string formatReply(int status, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body);

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// Serves all connections on a single thread that it owns, so the handler is
// called for one request at a time. A request that breaks HTTP's rules or the
// bounds above gets a 400 (a 411 for a Transfer-Encoding, as clients of this
// server always know their body's length) and its connection closes; a peer
// that leaves a read or a write unfinished past the deadline is closed
// without an answer.
class HttpServer {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port) and serves until
  // stopped. Errors for a socket that cannot be opened.
  static Result<std::unique_ptr<HttpServer>> start(
      HttpHandler handler, std::uint16_t port = 0,
      std::chrono::milliseconds ioDeadline = defaultIoDeadline);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  int connectionsAccepted() const;
  // Closes the listener and every connection, and joins the thread.
  void stop();

 private:
  class Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tessik::listing

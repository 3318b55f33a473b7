// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: upstreams and proxies.
//
//   lumaro::testing::FakeUpstream upstream([](const SeenRequest& request) {
//     UpstreamReply reply;
//     reply.Headers = {{"Content-Type", "image/png"}};
//     reply.Body = "...";          // any bytes
//     return reply;
//   });
//   std::string url = upstream.url("/cat.png");   // http://127.0.0.1:PORT/cat.png
//
// The handler runs on the connection's own thread, once per request. Every
// request is recorded (requests()), so the fake also serves as a proxy: a
// proxied GET arrives with an absolute target, a CONNECT with "host:port".
// The destructor stops the server and joins its threads, also while replies
// with Hang set are still being held back.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lumaro::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of header name (ASCII case ignored), or empty.
std::string findHeader(const HeaderList& headers, std::string_view name);

struct SeenRequest {
  std::string Method;
  std::string Target;
  HeaderList Headers;
  std::string Body;
  // The head as it arrived, request line to blank line, for byte-exact checks.
  std::string Head;
  std::string header(std::string_view name) const { return findHeader(Headers, name); }
};

struct UpstreamReply {
  int StatusCode = 200;
  HeaderList Headers;  // sent as given, in order
  std::string Body;
  // Adds "Content-Length" for Body unless Headers already frame the body.
  bool AddContentLength = true;
  // When set, these exact bytes are sent instead of the reply above, then the
  // connection is closed: for malformed, cut-short or close-delimited answers.
  std::string Raw;
  bool UseRaw = false;
  // With UseRaw: after sending Raw, end the connection with a reset instead
  // of an orderly close, as a crashing or overloaded upstream does.
  bool Reset = false;
  // Hold the connection open, silent, until the fake is destroyed: with UseRaw
  // after sending Raw, otherwise without answering at all.
  bool Hang = false;
  // Close the connection after this reply.
  bool Close = false;
  // Send this reply only once releaseHeld() has been called: a slow upstream
  // whose answer a test lets go when it is ready. A fake destroyed before
  // that closes the connection without answering.
  bool Held = false;
};

class FakeUpstream {
 public:
  using Handler = std::function<UpstreamReply(const SeenRequest&)>;

  // Listens on ipv4 (loopback unless a test that owns another address, in a
  // network namespace of its own, names it), on a free port unless a test in
  // such a namespace names one (80, for URLs that leave the port out).
  explicit FakeUpstream(Handler handler, std::string_view ipv4 = "127.0.0.1",
                        unsigned short port = 0);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  unsigned short port() const { return port_; }
  // "http://IP:PORT" followed by path.
  std::string url(std::string_view path) const;
  // "IP:PORT", for proxy variables.
  std::string address() const;

  std::vector<SeenRequest> requests() const;
  // Lets every reply with Held set go, the waiting ones and all later ones.
  void releaseHeld();
  // Connections accepted so far.
  int connectionCount() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  std::string ip_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int releaseRead_ = -1;
  int releaseWrite_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A 200 reply with this Content-Type and body, held back when held is set.
UpstreamReply okReply(std::string contentType, std::string body, bool held = false);

// Compresses data as one gzip member.
std::string gzipCompress(std::string_view data);

}  // namespace lumaro::testing

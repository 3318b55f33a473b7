// An upstream on 127.0.0.1 for tests of time and size bounds: it answers each
// request with bytes at the moments a script gives, then goes silent, closes,
// or sends one piece again and again.
//
//   ScriptedUpstream upstream([](const std::string& target) {
//     return UpstreamScript{{{0ms, "HTTP/1.1 200 OK\r\n"}}};   // then silent
//   });
//
// Each connection runs on a thread of its own; the destructor ends every
// silence and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumaro::testing {

struct ScriptedPiece {
  std::chrono::milliseconds After{0};  // the wait before these bytes
  std::string Bytes;
};

struct UpstreamScript {
  std::vector<ScriptedPiece> Pieces;
  // After the pieces: sent again and again while the client takes it.
  std::string Endless;
  // After the pieces: stay connected and silent until the client leaves or
  // the upstream is destroyed; otherwise close.
  bool Hang = true;
};

class ScriptedUpstream {
 public:
  // scriptFor gets each request's target and says how to answer it.
  explicit ScriptedUpstream(std::function<UpstreamScript(const std::string& target)> scriptFor);
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  // "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path) const;
  int connectionCount() const { return connections_.load(); }
  // Bytes sent of Endless pieces, over all connections.
  std::size_t endlessBytesSent() const { return endlessSent_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);
  // Waits for span (negative: for ever); true when the upstream stops first,
  // or the client (clientFd, when given) closes or sends.
  bool stopsWithin(std::chrono::milliseconds span, int clientFd = -1);
  // False when the client or the upstream stops first.
  bool sendAll(int fd, std::string_view bytes);

  std::function<UpstreamScript(const std::string&)> scriptFor_;
  int listenFd_ = -1;
  int stopRead_ = -1;
  int stopWrite_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> endlessSent_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace lumaro::testing

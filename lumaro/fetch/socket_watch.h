// One socket that curl asked the driver to watch, as a small state machine.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>

namespace lumaro {

// The driver's view of one socket that curl named, in one of four states:
//
//   registered   the descriptor owns the fd with the io_context; no wait
//                pending. Where every watch starts (open).
//   waiting      a read wait, a write wait or both are pending, for exactly
//                the directions curl wants (want).
//   pooled       a connection's socket that curl stopped waiting on while the
//                connection idles in its pool (idle). It stays registered, so
//                that its reuse costs no system call; no wait is pending.
//   closed       the descriptor no longer owns the fd: curl closed it through
//                us (close), or it was let go (letGo) because curl closed it,
//                or will, without telling us. Final.
//
// Invariant: a wait is pending for a direction only while curl wants that
// direction and the watch is not closed; a completion that arrives after the
// wait was cancelled (idle, a new want) or after the watch closed is dropped
// without a word to curl. That is what keeps two old stalls away: a wait left
// on a pooled socket would keep the io_context busy for ever, and a closed
// number reused by a new socket must not inherit the old registration.
//
// Not thread-safe: used only on the io_context's thread. Completions hold the
// watch alive through a shared_ptr, and reach the driver only through the
// watch's Ready, which the driver guards itself.
class SocketWatch : public std::enable_shared_from_this<SocketWatch> {
 public:
  // Called for a wait that completed while the watch still wants its
  // direction: events is CURL_CSELECT_IN or CURL_CSELECT_OUT, or
  // CURL_CSELECT_ERR when the wait failed.
  using Ready = std::function<void(int events)>;

  SocketWatch(boost::asio::io_context& ioc, curl_socket_t fd, bool connection, Ready ready);
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // registered: takes the fd into the io_context. False when Asio refuses it.
  bool open();
  // waiting: curl wants the CURL_POLL_* directions in what; starts the waits
  // that are missing.
  void want(int what);
  // After a completion has been handed to curl: waits again for what curl
  // still wants.
  void rearm() { want(want_); }
  // pooled: curl stopped waiting on this connection's socket.
  void idle();
  // closed: forgets the fd without closing it.
  void letGo();
  // closed: closes the fd through the descriptor, which ends its waits and
  // its registration with it. Returns 0, or 1 when the close failed.
  int close();

  // Opened by curl for a connection, so curl closes it through its close
  // callback and it may stay registered while it idles.
  bool connection() const { return connection_; }
  bool closed() const { return closed_; }

 private:
  void cancelWaits();
  void startWait(bool SocketWatch::*armed, boost::asio::posix::descriptor_base::wait_type type,
                 int events);

  boost::asio::posix::stream_descriptor descriptor_;
  curl_socket_t fd_;
  bool connection_;
  Ready ready_;
  int want_ = 0;  // CURL_POLL_* bits
  bool readArmed_ = false;
  bool writeArmed_ = false;
  bool closed_ = false;
  // Counts the cancellations: a wait that ends after one is not ours any more.
  unsigned round_ = 0;
};

}  // namespace lumaro

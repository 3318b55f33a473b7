// Runs libcurl's multi interface on an Asio io_context.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>

#include "lumaro/fetch/curl_handles.h"
#include "lumaro/fetch/socket_watch.h"

namespace lumaro {

// curl names the sockets and the timeout it waits for; the driver waits on
// them with Asio and hands readiness back to curl, so every transfer runs on
// the io_context's thread without blocking it. Not thread-safe: use it only
// from that thread.
//
// Each socket is a SocketWatch (its states and invariant are in
// socket_watch.h). A connection's socket stays registered with the
// io_context from the moment curl opens it (CURLOPT_SOCKOPTFUNCTION) until
// curl closes it (CURLOPT_CLOSESOCKETFUNCTION), also while the connection
// idles in curl's pool, so a reused connection costs no registration calls.
// Other sockets curl names (the resolver's wake-up pair) are closed by curl
// without a word to us, so they are let go as soon as curl stops waiting on
// them, and a connection opened under a number still watched drops the stale
// watch first.
//
// The timer is only ever moved earlier (an early run just asks curl again),
// and a timeout of zero is a posted call, never a timer. Every handler that
// the driver leaves with the io_context reaches it through a weak
// reference, so none runs on a driver that has gone.
class CurlMultiDriver {
 public:
  // Called, on the io_context's thread, for each easy handle that curl
  // reports finished, after it has been taken out of the multi handle.
  using Finished = std::function<void(CURL* easy, CURLcode result)>;

  CurlMultiDriver(boost::asio::io_context& ioc, long maxIdleConnections, Finished finished);
  // Every easy handle must have been removed first.
  ~CurlMultiDriver();
  CurlMultiDriver(const CurlMultiDriver&) = delete;
  CurlMultiDriver& operator=(const CurlMultiDriver&) = delete;

  // Starts easy; the text of a failure is curl_multi_strerror's. Sets easy's
  // CURLOPT_SOCKOPTFUNCTION and CURLOPT_CLOSESOCKETFUNCTION, which the driver
  // needs for itself.
  CURLMcode add(CURL* easy);
  // Takes easy out, finished or not; its Finished call then never comes.
  void remove(CURL* easy);
  // curl counts the connections in use against its pool's size too, so the
  // pool is sized to the transfers in flight beside the idle ones kept:
  // otherwise, with many transfers held, every connection that finishes is
  // closed, and each next transfer needs a new socket, which at a shortage
  // of descriptors it may not get.
  void setInFlight(std::size_t transfers);

 private:
  using Clock = std::chrono::steady_clock;

  void act(curl_socket_t fd, int events);
  void onTimeout();
  void drainMessages();
  void onReady(curl_socket_t fd, int events);
  void wakeAt(Clock::time_point deadline);
  // The watch of fd, made (and registered) when there is none yet; null
  // when Asio refuses the fd.
  std::shared_ptr<SocketWatch> watchFor(curl_socket_t fd, bool connection);
  void letGo(curl_socket_t fd);
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*);
  static int onTimer(CURLM*, long timeoutMs, void* user);
  static int onSocketOpened(void* user, curl_socket_t fd, curlsocktype purpose);
  static int onCloseSocket(void* user, curl_socket_t fd);

  boost::asio::io_context& ioc_;
  boost::asio::steady_timer timer_;
  bool timerArmed_ = false;   // timer_ waits for its expiry
  bool kickPending_ = false;  // a posted timeout call has not run yet
  // Lets a posted call, a timer or a socket wait find out that the driver
  // has gone.
  std::shared_ptr<CurlMultiDriver*> self_;
  Finished finished_;
  long maxIdleConnections_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> watches_;
  MultiHandle multi_;
};

}  // namespace lumaro

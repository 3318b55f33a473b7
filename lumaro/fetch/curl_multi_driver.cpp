// Runs libcurl's multi interface on an Asio io_context.
#include "lumaro/fetch/curl_multi_driver.h"

#include <unistd.h>

#include <boost/asio/post.hpp>

namespace lumaro {

namespace asio = boost::asio;

CurlMultiDriver::CurlMultiDriver(asio::io_context& ioc, long maxIdleConnections, Finished finished)
    : ioc_(ioc),
      timer_(ioc),
      self_(std::make_shared<CurlMultiDriver*>(this)),
      finished_(std::move(finished)),
      maxIdleConnections_(maxIdleConnections),
      multi_(curl_multi_init()) {
  CURLM* multi = multi_.get();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxIdleConnections);
}

CurlMultiDriver::~CurlMultiDriver() {
  // Closes every pooled connection, each through onCloseSocket.
  multi_.reset();
  for (auto& [fd, watch] : watches_) watch->letGo();
  watches_.clear();
}

CURLMcode CurlMultiDriver::add(CURL* easy) {
  // A connection copies these when it is opened; every handle sets them so
  // that no connection's socket is closed behind the driver's back.
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &CurlMultiDriver::onSocketOpened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMultiDriver::onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  return curl_multi_add_handle(multi_.get(), easy);
}

void CurlMultiDriver::remove(CURL* easy) { curl_multi_remove_handle(multi_.get(), easy); }

void CurlMultiDriver::setInFlight(std::size_t transfers) {
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS,
                    maxIdleConnections_ + static_cast<long>(transfers));
}

void CurlMultiDriver::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_.get(), fd, events, &running);
  drainMessages();
}

void CurlMultiDriver::onTimeout() {
  act(CURL_SOCKET_TIMEOUT, 0);
  // The timer may have run early (it is never moved later, see wakeAt), and
  // curl names its next timeout only when that changes: ask for it.
  long next = -1;
  curl_multi_timeout(multi_.get(), &next);
  if (next >= 0) onTimer(multi_.get(), next, this);
}

void CurlMultiDriver::drainMessages() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    curl_multi_remove_handle(multi_.get(), easy);
    finished_(easy, code);
  }
}

void CurlMultiDriver::onReady(curl_socket_t fd, int events) {
  act(fd, events);
  // curl may have closed the socket meanwhile, or even opened another under
  // its number; either way the watch now under fd waits for what curl wants.
  auto found = watches_.find(fd);
  if (found != watches_.end()) found->second->rearm();
}

void CurlMultiDriver::wakeAt(Clock::time_point deadline) {
  // Never moved later: an early run only asks curl again, while every move
  // of the earliest deadline costs a system call to reprogram the timer.
  if (timerArmed_ && timer_.expiry() <= deadline) return;
  timer_.expires_at(deadline);
  timerArmed_ = true;
  timer_.async_wait(
      [alive = std::weak_ptr<CurlMultiDriver*>(self_)](const boost::system::error_code& ec) {
        std::shared_ptr<CurlMultiDriver*> driver = alive.lock();
        if (ec || !driver) return;
        (*driver)->timerArmed_ = false;
        (*driver)->onTimeout();
      });
}

std::shared_ptr<SocketWatch> CurlMultiDriver::watchFor(curl_socket_t fd, bool connection) {
  auto found = watches_.find(fd);
  if (found != watches_.end()) return found->second;
  // The watch reaches the driver only while the driver lives.
  auto ready = [alive = std::weak_ptr<CurlMultiDriver*>(self_), fd](int events) {
    if (std::shared_ptr<CurlMultiDriver*> driver = alive.lock()) (*driver)->onReady(fd, events);
  };
  auto watch = std::make_shared<SocketWatch>(ioc_, fd, connection, std::move(ready));
  if (!watch->open()) return nullptr;
  watches_.emplace(fd, watch);
  return watch;
}

void CurlMultiDriver::letGo(curl_socket_t fd) {
  auto found = watches_.find(fd);
  if (found == watches_.end()) return;
  found->second->letGo();
  watches_.erase(found);
}

int CurlMultiDriver::onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<CurlMultiDriver*>(user);
  if (what == CURL_POLL_REMOVE) {
    auto found = self->watches_.find(fd);
    if (found == self->watches_.end()) return 0;
    // A connection goes back to curl's pool and stays registered; curl checks
    // it itself before reusing it. Any other socket curl closes without a
    // word to us, so it is let go now.
    if (found->second->connection()) {
      found->second->idle();
    } else {
      self->letGo(fd);
    }
    return 0;
  }
  // No exception may cross curl's C frames; -1 makes curl fail the
  // transfers on this socket instead.
  try {
    std::shared_ptr<SocketWatch> watch = self->watchFor(fd, false);
    if (!watch) return -1;
    watch->want(what);
  } catch (...) {
    return -1;
  }
  return 0;
}

int CurlMultiDriver::onTimer(CURLM*, long timeoutMs, void* user) {
  auto* self = static_cast<CurlMultiDriver*>(user);
  if (timeoutMs < 0) {
    // Nothing to wait for. Cancelling costs no system call, and a timer left
    // armed would keep the io_context from running out of work.
    if (self->timerArmed_) {
      self->timerArmed_ = false;
      self->timer_.cancel();
    }
    return 0;
  }
  if (timeoutMs > 0) {
    self->wakeAt(Clock::now() + std::chrono::milliseconds(timeoutMs));
    return 0;
  }
  // "At once" comes with every transfer started: a posted call, not a timer.
  if (self->kickPending_) return 0;
  try {
    asio::post(self->ioc_, [alive = std::weak_ptr<CurlMultiDriver*>(self->self_)] {
      std::shared_ptr<CurlMultiDriver*> driver = alive.lock();
      if (!driver) return;
      (*driver)->kickPending_ = false;
      (*driver)->onTimeout();
    });
    self->kickPending_ = true;
  } catch (...) {
    return -1;
  }
  return 0;
}

int CurlMultiDriver::onSocketOpened(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* self = static_cast<CurlMultiDriver*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  try {
    // A watch still under this number belongs to a socket that curl closed
    // without telling us: the number is new, so is its registration.
    self->letGo(fd);
    if (!self->watchFor(fd, true)) return CURL_SOCKOPT_ERROR;
  } catch (...) {
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

int CurlMultiDriver::onCloseSocket(void* user, curl_socket_t fd) {
  auto* self = static_cast<CurlMultiDriver*>(user);
  auto found = self->watches_.find(fd);
  if (found == self->watches_.end()) return ::close(fd);
  std::shared_ptr<SocketWatch> watch = std::move(found->second);
  self->watches_.erase(found);
  return watch->close();
}

}  // namespace lumaro

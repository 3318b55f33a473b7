// Runs libcurl's multi interface on an Asio io_context.
#include "lumaro/fetch/curl_multi_driver.h"

#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

namespace lumaro {

namespace asio = boost::asio;

// One socket that curl named.
struct CurlMultiDriver::Watch {
  explicit Watch(asio::io_context& ioc) : descriptor(ioc) {}
  asio::posix::stream_descriptor descriptor;
  int want = 0;  // CURL_POLL_* bits; 0 while the connection idles in curl's pool
  bool readArmed = false;
  bool writeArmed = false;
  // Counts the cancellations: a wait that ends after one is not ours any more.
  unsigned round = 0;
  // Opened for a connection, so curl closes it through onCloseSocket and it
  // may stay registered while it idles.
  bool connection = false;
  bool closed = false;  // the descriptor no longer owns the fd
};

CurlMultiDriver::CurlMultiDriver(asio::io_context& ioc, long maxIdleConnections, Finished finished)
    : ioc_(ioc),
      timer_(ioc),
      self_(std::make_shared<CurlMultiDriver*>(this)),
      finished_(std::move(finished)),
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
  for (auto& [fd, watch] : watches_) {
    watch->closed = true;
    watch->descriptor.release();
  }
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

void CurlMultiDriver::arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
  // A wait started on a registered descriptor re-reads its readiness, so a
  // socket that is already readable or writable is reported at once.
  auto wait = [&](bool Watch::*armed, asio::posix::descriptor_base::wait_type type, int events) {
    watch.get()->*armed = true;
    watch->descriptor.async_wait(type, [this, fd, watch, armed, events,
                                        round = watch->round](const boost::system::error_code& ec) {
      if (round != watch->round) return;
      watch.get()->*armed = false;
      onReady(fd, watch, ec, events);
    });
  };
  if ((watch->want & CURL_POLL_IN) && !watch->readArmed) {
    wait(&Watch::readArmed, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
  }
  if ((watch->want & CURL_POLL_OUT) && !watch->writeArmed) {
    wait(&Watch::writeArmed, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
  }
}

void CurlMultiDriver::onReady(curl_socket_t fd, const std::shared_ptr<Watch>& watch,
                              const boost::system::error_code& ec, int events) {
  if (watch->closed || ec == asio::error::operation_aborted) return;
  // curl may have stopped waiting for this direction since the wait began.
  int wanted = events == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if ((watch->want & wanted) == 0) return;
  act(fd, ec ? CURL_CSELECT_ERR : events);
  if (!watch->closed) arm(fd, watch);
}

void CurlMultiDriver::wakeAt(Clock::time_point deadline) {
  // Never moved later: an early run only asks curl again, while every move
  // of the earliest deadline costs a system call to reprogram the timer.
  if (timerArmed_ && timer_.expiry() <= deadline) return;
  timer_.expires_at(deadline);
  timerArmed_ = true;
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    timerArmed_ = false;
    onTimeout();
  });
}

std::shared_ptr<CurlMultiDriver::Watch> CurlMultiDriver::watchFor(curl_socket_t fd) {
  auto found = watches_.find(fd);
  if (found != watches_.end()) return found->second;
  auto watch = std::make_shared<Watch>(ioc_);
  boost::system::error_code ec;
  watch->descriptor.assign(fd, ec);
  if (ec) return nullptr;
  watches_.emplace(fd, watch);
  return watch;
}

void CurlMultiDriver::forget(curl_socket_t fd) {
  auto found = watches_.find(fd);
  if (found == watches_.end()) return;
  found->second->closed = true;
  found->second->descriptor.release();
  watches_.erase(found);
}

int CurlMultiDriver::onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<CurlMultiDriver*>(user);
  if (what == CURL_POLL_REMOVE) {
    auto found = self->watches_.find(fd);
    if (found == self->watches_.end()) return 0;
    Watch& watch = *found->second;
    if (!watch.connection) {
      self->forget(fd);
      return 0;
    }
    // The connection goes back to curl's pool and stays registered, so that
    // its reuse costs no system call; its waits end, and curl checks it
    // itself before reusing it.
    watch.want = 0;
    if (watch.readArmed || watch.writeArmed) {
      ++watch.round;
      watch.readArmed = watch.writeArmed = false;
      boost::system::error_code ignored;
      watch.descriptor.cancel(ignored);
    }
    return 0;
  }
  // No exception may cross curl's C frames; -1 makes curl fail the
  // transfers on this socket instead.
  try {
    std::shared_ptr<Watch> watch = self->watchFor(fd);
    if (!watch) return -1;
    watch->want = what;
    self->arm(fd, watch);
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
    self->forget(fd);
    std::shared_ptr<Watch> watch = self->watchFor(fd);
    if (!watch) return CURL_SOCKOPT_ERROR;
    watch->connection = true;
  } catch (...) {
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

int CurlMultiDriver::onCloseSocket(void* user, curl_socket_t fd) {
  auto* self = static_cast<CurlMultiDriver*>(user);
  auto found = self->watches_.find(fd);
  if (found == self->watches_.end()) return ::close(fd);
  std::shared_ptr<Watch> watch = std::move(found->second);
  self->watches_.erase(found);
  watch->closed = true;
  // Closing through the descriptor ends its pending waits and its
  // registration along with the socket.
  boost::system::error_code ec;
  watch->descriptor.close(ec);
  return ec ? 1 : 0;
}

}  // namespace lumaro

// Runs libcurl's multi interface on an Asio io_context.
#include "lumaro/fetch/curl_multi_driver.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>

namespace lumaro {

namespace asio = boost::asio;

// One socket that curl asked us to watch.
struct CurlMultiDriver::Watch {
  explicit Watch(asio::io_context& ioc) : descriptor(ioc) {}
  asio::posix::stream_descriptor descriptor;
  int want = 0;  // CURL_POLL_* bits
  bool readArmed = false;
  bool writeArmed = false;
  bool removed = false;  // curl is done with it; the descriptor no longer owns the fd
};

CurlMultiDriver::CurlMultiDriver(asio::io_context& ioc, long maxIdleConnections, Finished finished)
    : ioc_(ioc), timer_(ioc), finished_(std::move(finished)), multi_(curl_multi_init()) {
  CURLM* multi = multi_.get();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxIdleConnections);
}

CurlMultiDriver::~CurlMultiDriver() {
  multi_.reset();
  // Sockets curl still had open are closed by curl; ours must only let go.
  for (auto& [fd, watch] : watches_) {
    watch->removed = true;
    watch->descriptor.release();
  }
  watches_.clear();
}

CURLMcode CurlMultiDriver::add(CURL* easy) { return curl_multi_add_handle(multi_.get(), easy); }

void CurlMultiDriver::remove(CURL* easy) { curl_multi_remove_handle(multi_.get(), easy); }

void CurlMultiDriver::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_.get(), fd, events, &running);
  drainMessages();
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
  if ((watch->want & CURL_POLL_IN) && !watch->readArmed) {
    watch->readArmed = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [this, fd, watch](const boost::system::error_code& ec) {
                                   watch->readArmed = false;
                                   onReady(fd, watch, ec, CURL_CSELECT_IN);
                                 });
  }
  if ((watch->want & CURL_POLL_OUT) && !watch->writeArmed) {
    watch->writeArmed = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                 [this, fd, watch](const boost::system::error_code& ec) {
                                   watch->writeArmed = false;
                                   onReady(fd, watch, ec, CURL_CSELECT_OUT);
                                 });
  }
}

void CurlMultiDriver::onReady(curl_socket_t fd, const std::shared_ptr<Watch>& watch,
                              const boost::system::error_code& ec, int events) {
  if (watch->removed || ec == asio::error::operation_aborted) return;
  act(fd, ec ? CURL_CSELECT_ERR : events);
  if (!watch->removed) arm(fd, watch);
}

int CurlMultiDriver::onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* self = static_cast<CurlMultiDriver*>(user);
  auto found = self->watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (found != self->watches_.end()) {
      found->second->removed = true;
      found->second->descriptor.release();
      self->watches_.erase(found);
    }
    return 0;
  }
  // No exception may cross curl's C frames; -1 makes curl fail the
  // transfers on this socket instead.
  try {
    std::shared_ptr<Watch> watch;
    if (found == self->watches_.end()) {
      watch = std::make_shared<Watch>(self->ioc_);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) return 0;  // cannot happen for a socket; the transfer then waits on its timer
      self->watches_.emplace(fd, watch);
    } else {
      watch = found->second;
    }
    watch->want = what;
    self->arm(fd, watch);
  } catch (...) {
    return -1;
  }
  return 0;
}

int CurlMultiDriver::onTimer(CURLM*, long timeoutMs, void* user) {
  auto* self = static_cast<CurlMultiDriver*>(user);
  self->timer_.cancel();
  if (timeoutMs < 0) return 0;
  self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  self->timer_.async_wait([self](const boost::system::error_code& ec) {
    if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

}  // namespace lumaro

// One socket that curl asked the driver to watch.
#include "lumaro/fetch/socket_watch.h"

namespace lumaro {

namespace asio = boost::asio;

SocketWatch::SocketWatch(asio::io_context& ioc, curl_socket_t fd, bool connection, Ready ready)
    : descriptor_(ioc), fd_(fd), connection_(connection), ready_(std::move(ready)) {}

bool SocketWatch::open() {
  boost::system::error_code ec;
  descriptor_.assign(fd_, ec);
  return !ec;
}

void SocketWatch::want(int what) {
  if (closed_) return;
  want_ = what;
  // A wait started on a registered descriptor re-reads its readiness, so a
  // socket that is already readable or writable is reported at once.
  if ((want_ & CURL_POLL_IN) && !readArmed_) {
    startWait(&SocketWatch::readArmed_, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
  }
  if ((want_ & CURL_POLL_OUT) && !writeArmed_) {
    startWait(&SocketWatch::writeArmed_, asio::posix::descriptor_base::wait_write,
              CURL_CSELECT_OUT);
  }
}

void SocketWatch::startWait(bool SocketWatch::*armed, asio::posix::descriptor_base::wait_type type,
                            int events) {
  this->*armed = true;
  const int direction = events == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  descriptor_.async_wait(type, [self = shared_from_this(), armed, events, direction,
                                round = round_](const boost::system::error_code& ec) {
    if (round != self->round_ || self->closed_) return;
    self.get()->*armed = false;
    if (ec == asio::error::operation_aborted) return;
    // curl may have stopped waiting for this direction since the wait began.
    if ((self->want_ & direction) == 0) return;
    self->ready_(ec ? CURL_CSELECT_ERR : events);
  });
}

void SocketWatch::idle() {
  want_ = 0;
  cancelWaits();
}

void SocketWatch::cancelWaits() {
  if (!readArmed_ && !writeArmed_) return;
  ++round_;
  readArmed_ = writeArmed_ = false;
  boost::system::error_code ignored;
  descriptor_.cancel(ignored);
}

void SocketWatch::letGo() {
  if (closed_) return;
  closed_ = true;
  ++round_;
  descriptor_.release();
}

int SocketWatch::close() {
  if (closed_) return 0;
  closed_ = true;
  ++round_;
  boost::system::error_code ec;
  descriptor_.close(ec);
  return ec ? 1 : 0;
}

}  // namespace lumaro

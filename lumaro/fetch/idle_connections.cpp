// Upstream connections kept open between requests, per host and port.
#include "lumaro/fetch/idle_connections.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <exception>

#include "lumaro/limits.h"

namespace lumaro {

namespace asio = boost::asio;

IdleConnections::IdleConnections(asio::io_context& ioc, std::size_t maxIdle,
                                 std::chrono::seconds idleLifetime)
    : IdleConnections(ioc, maxIdle, std::chrono::milliseconds(idleLifetime)) {}

IdleConnections::IdleConnections(asio::io_context& ioc, std::size_t maxIdle,
                                 std::chrono::milliseconds idleLifetime)
    : maxIdle_(maxIdle), lifetime_(idleLifetime), timer_(ioc), watchTimer_(ioc) {}

IdleConnections::~IdleConnections() {
  // Completions still queued find the pool gone; the sockets close with it.
  self_.reset();
}

std::optional<IdleConnections::Socket> IdleConnections::take(const std::string& key) {
  auto found = byKey_.find(key);
  if (found == byKey_.end() || found->second.empty()) return std::nullopt;
  const bool watched = found->second.back()->Watched;
  Socket socket = remove(found->second.back());
  // Cancelling is user-space bookkeeping of the reactor; the cancelled
  // watch's completion is dropped by its serial.
  boost::system::error_code ignored;
  if (watched) socket.cancel(ignored);
  return socket;
}

void IdleConnections::give(const std::string& key, Socket socket) {
  if (!socket.is_open() || maxIdle_ == 0) return;
  try {
    if (idle_.size() >= maxIdle_) close(idle_.begin());
    if (spare_.empty()) {
      idle_.push_back(Idle{key, std::move(socket), Clock::now(), nextSerial_++});
    } else {
      // A node that an earlier connection left: under load a connection
      // comes and goes with every request, and this costs no allocation.
      idle_.splice(idle_.end(), spare_, spare_.begin());
      Idle& reused = idle_.back();
      reused.Key = key;
      reused.Connection = std::move(socket);
      reused.Since = Clock::now();
      reused.Serial = nextSerial_++;
      reused.Watched = false;
    }
    const Position idle = std::prev(idle_.end());
    try {
      byKey_[key].push_back(idle);
      armWatchTimer();
    } catch (const std::exception&) {
      close(idle);
      return;
    }
    armTimer();
  } catch (const std::exception&) {
    // Out of memory: the socket, wherever it is, closes as it is dropped.
  }
}

std::size_t IdleConnections::closeIdle(std::size_t count) {
  const std::size_t closing = std::min(count, idle_.size());
  for (std::size_t i = 0; i < closing; ++i) close(idle_.begin());
  return closing;
}

void IdleConnections::watch(Position idle) {
  // A read rather than a wait for readability: either costs one system call
  // per give, asio's first try of the read (a receive that finds nothing)
  // or, for a wait, a change of the socket's epoll registration; a receive
  // is the lighter of the two in the kernel, and sees at once a close that
  // came before the give.
  idle->Connection.async_read_some(
      asio::buffer(discard_),
      [alive = std::weak_ptr<IdleConnections*>(self_), serial = idle->Serial](
          const boost::system::error_code& error, std::size_t) {
        if (std::shared_ptr<IdleConnections*> pool = alive.lock()) {
          (*pool)->onReadable(serial, error);
        }
      });
}

void IdleConnections::armWatchTimer() {
  if (watchTimerArmed_) return;
  auto fresh =
      std::find_if(idle_.begin(), idle_.end(), [](const Idle& idle) { return !idle.Watched; });
  if (fresh == idle_.end()) return;
  watchTimerArmed_ = true;
  watchTimer_.expires_at(fresh->Since + limits::idleWatchDelay);
  watchTimer_.async_wait(
      [alive = std::weak_ptr<IdleConnections*>(self_)](const boost::system::error_code& error) {
        if (error) return;
        if (std::shared_ptr<IdleConnections*> pool = alive.lock()) (*pool)->watchTheSettled();
      });
}

void IdleConnections::watchTheSettled() {
  watchTimerArmed_ = false;
  const Clock::time_point settledBefore = Clock::now() - limits::idleWatchDelay;
  for (auto idle = idle_.begin(); idle != idle_.end() && idle->Since <= settledBefore; ++idle) {
    if (idle->Watched) continue;
    try {
      bySerial_.emplace(idle->Serial, idle);
      idle->Watched = true;
      watch(idle);
    } catch (const std::exception&) {
      // Unwatched, it is still closed by its lifetime or found dead by its
      // next request.
    }
  }
  armWatchTimer();
}

void IdleConnections::onReadable(std::uint64_t serial, const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) return;
  auto found = bySerial_.find(serial);
  if (found == bySerial_.end()) return;
  // End of stream, a reset or bytes nobody asked for: not a connection to
  // send a request on.
  close(found->second);
}

void IdleConnections::armTimer() {
  if (timerArmed_ || idle_.empty()) return;
  timerArmed_ = true;
  timer_.expires_at(idle_.front().Since + lifetime_);
  timer_.async_wait(
      [alive = std::weak_ptr<IdleConnections*>(self_)](const boost::system::error_code& error) {
        if (error) return;
        if (std::shared_ptr<IdleConnections*> pool = alive.lock()) (*pool)->onTimer();
      });
}

void IdleConnections::onTimer() {
  timerArmed_ = false;
  const Clock::time_point now = Clock::now();
  while (!idle_.empty() && idle_.front().Since + lifetime_ <= now) close(idle_.begin());
  armTimer();
}

IdleConnections::Socket IdleConnections::remove(Position idle) {
  // A give that ran out of memory half way may have left idle out of byKey_.
  if (auto sameKey = byKey_.find(idle->Key); sameKey != byKey_.end()) {
    std::vector<Position>& positions = sameKey->second;
    if (auto at = std::find(positions.begin(), positions.end(), idle); at != positions.end()) {
      positions.erase(at);
    }
    // A key's empty list stays for its next give, as long as the keys
    // are few: past maxIdle of them, the empty ones go as they empty.
    if (positions.empty() && byKey_.size() > maxIdle_) byKey_.erase(sameKey);
  }
  if (idle->Watched) bySerial_.erase(idle->Serial);
  Socket socket = std::move(idle->Connection);
  if (spare_.size() < maxIdle_) {
    spare_.splice(spare_.end(), idle_, idle);
  } else {
    idle_.erase(idle);
  }
  return socket;
}

void IdleConnections::close(Position idle) {
  Socket socket = remove(idle);
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace lumaro

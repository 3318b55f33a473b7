// The hops a shard carries itself: plain http without a proxy, on pooled
// HTTP/1.1 connections. What arrives is the record's to read and decide
// (PlainResponseReader hands it over); this file only moves bytes.
#include "lumaro/fetch/plain_hops.h"

#include <curl/curl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "lumaro/fetch/address_guard.h"
#include "lumaro/fetch/plain_response_reader.h"
#include "lumaro/fetch/request_head.h"
#include "lumaro/limits.h"
#include "lumaro/write_what_fits.h"

namespace lumaro {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The port a plain-http hop connects to: the URL's, or http's own.
std::string portOf(const RequestUrl& url) { return url.Port.empty() ? "80" : url.Port; }

}  // namespace

// One hop on one connection. Every handler holds the hop alive and does
// nothing once the hop has ended or was stopped.
//
// Its state (HopState) moves in order: resolving (no socket), connecting
// (a socket to addresses_[next_ - 1]), sending, reading, and paused and back
// while the body waits for memory; a pooled connection found dead sends the
// hop back to resolving, once; ended once ended was called or the shard
// stopped it. Invariant: once ended, no handler touches record_ or owner_.
// pooled_, retried_ and timedOut_ are facts beside the state, not states.
enum class HopState { resolving, connecting, sending, reading, paused, ended };

class PlainHop : public std::enable_shared_from_this<PlainHop> {
 public:
  // pooled: a connection to key from the pool, or none.
  PlainHop(PlainHops& owner, TransferRecord& record, const RequestUrl& url, std::string key,
           std::optional<IdleConnections::Socket> pooled)
      : owner_(owner),
        record_(record),
        host_(url.Host),
        port_(portOf(url)),
        key_(std::move(key)),
        head_(plainRequestHead(url.target(), url.authority(), url.UserInfo, owner.userAgent_)),
        socket_(pooled ? std::move(*pooled) : IdleConnections::Socket(owner.ioc_)),
        pooled_(pooled.has_value()) {}

  void begin() {
    if (!pooled_) return resolve();
    state_ = HopState::sending;
    send();
  }

  void resume() {
    if (state_ != HopState::paused) return;
    state_ = HopState::reading;
    carryOn(reader_->read(*buffer_));
  }

  void stop() {
    state_ = HopState::ended;
    close();
  }

 private:
  void resolve() {
    state_ = HopState::resolving;
    owner_.resolver_.resolve(host_, port_,
                             [self = shared_from_this()](Result<HostResolver::Endpoints> found) {
                               if (self->ended()) return;
                               if (!found)
                                 return self->end(TransportFault{found.error(), Cause::resolve});
                               self->addresses_ = std::move(*found);
                               self->state_ = HopState::connecting;
                               self->armConnectBound();
                               self->connectNext();
                             });
  }

  void armConnectBound() {
    // Only a connect has a timer: a hop on a pooled connection, the most of
    // them under load, never makes one.
    if (!timer_) timer_.emplace(owner_.ioc_);
    timer_->expires_after(limits::connectTimeout);
    timer_->async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->state_ != HopState::connecting) return;
      self->timedOut_ = true;
      self->socket_.close(ec);
    });
  }

  // Tries the addresses in turn, as curl does, each held to the guard.
  void connectNext() {
    while (next_ < addresses_.size() &&
           !mayConnectTo(addresses_[next_].address(), owner_.settings_)) {
      refused_ = addresses_[next_].address();
      ++next_;
    }
    if (timedOut_ || next_ == addresses_.size()) return end(connectFault());
    const asio::ip::tcp::endpoint target = addresses_[next_++];
    error_code ec;
    socket_.close(ec);
    socket_.open(target.protocol(), ec);
    if (ec) return connectNext();
    socket_.async_connect(target, [self = shared_from_this()](error_code failed) {
      if (self->ended()) return;
      if (failed) return self->connectNext();
      self->state_ = HopState::sending;
      self->timer_->cancel();
      self->socket_.set_option(asio::ip::tcp::no_delay(true), failed);
      self->record_.clock.heard(UpstreamClock::Clock::now());
      self->send();
    });
  }

  TransportFault connectFault() const {
    if (refused_) {
      return TransportFault{connectionRefusal(refused_->to_string(), reachOf(*refused_)),
                            Cause::guarded};
    }
    if (timedOut_) {
      return TransportFault{Error("Connection timed out after " +
                                  std::to_string(limits::connectTimeout.count()) + " milliseconds"),
                            Cause::connectTimeout};
    }
    return TransportFault{
        Error("Failed to connect to " + host_ + " port " + port_ + ": Couldn't connect to server"),
        Cause::connectRefused};
  }

  // A request head fits the socket's send buffer, so it is written at once
  // where it can be, without a completion to wait for; only the rest, if
  // any, waits for the socket.
  void send() {
    error_code ec;
    const std::size_t sent = writeWhatFits(socket_, asio::buffer(head_), ec);
    if (ec) return sendFailed(ec);
    if (sent == head_.size()) return awaitAnswer();
    asio::async_write(socket_, asio::buffer(head_) + sent,
                      [self = shared_from_this()](error_code failed, std::size_t) {
                        if (self->ended()) return;
                        if (failed) return self->sendFailed(failed);
                        self->awaitAnswer();
                      });
  }

  void sendFailed(error_code ec) {
    if (retryOnFresh()) return;
    end(TransportFault{Error("Send failure: " + ec.message()), Cause::transfer});
  }

  void awaitAnswer() {
    reader_.emplace(record_);
    state_ = HopState::reading;
    receive();
  }

  // A pooled connection that the upstream had closed: once, a fresh one.
  bool retryOnFresh() {
    if (!pooled_ || retried_ || (reader_ && reader_->heardAnything())) return false;
    retried_ = true;
    pooled_ = false;
    close();
    socket_ = IdleConnections::Socket(owner_.ioc_);
    reader_.reset();
    resolve();
    return true;
  }

  void receive() {
    if (!buffer_) buffer_ = owner_.takeBuffer();
    auto room = buffer_->prepare(static_cast<std::size_t>(limits::receiveBufferBytes));
    socket_.async_read_some(room, [self = shared_from_this()](error_code ec, std::size_t got) {
      if (self->ended()) return;
      if (ec) return self->closedByPeer(ec);
      self->record_.clock.heard(UpstreamClock::Clock::now());
      self->buffer_->commit(got);
      self->carryOn(self->reader_->read(*self->buffer_));
    });
  }

  void closedByPeer(error_code ec) {
    if (retryOnFresh()) return;
    if (ec == asio::error::eof) return carryOn(reader_->atEnd());
    const bool inBody = record_.step == HopStep::body;
    end(TransportFault{Error("Recv failure: " + ec.message()),
                       inBody ? Cause::closedEarly : Cause::badAnswer});
  }

  void carryOn(AnswerRead read) {
    switch (read) {
      case AnswerRead::needMore:
        return receive();
      case AnswerRead::paused:
        state_ = HopState::paused;
        return;
      case AnswerRead::complete:
        if (reader_->reusable(*buffer_)) {
          owner_.pool_.give(key_, std::move(socket_));
        }
        return end(std::nullopt);
      case AnswerRead::stopped:
        return end(std::nullopt);
      case AnswerRead::broken:
        return endBroken();
    }
  }

  // An answer libcurl may still read goes to it, and so does every later
  // hop to this upstream.
  void endBroken() {
    TransportFault fault = reader_->fault();
    if (reader_->refusedHead()) {
      owner_.leaveToCurl(key_);
      fault.ForCurl = true;
    }
    end(std::move(fault));
  }

  void end(std::optional<TransportFault> fault) {
    state_ = HopState::ended;
    close();
    // The record may start its next hop, or end, inside this call.
    owner_.ended_(&record_, std::move(fault));
  }

  bool ended() const { return state_ == HopState::ended; }

  // Ends the hop's hold on its connection and its buffer; on the owner's
  // thread, while the owner lives.
  void close() {
    error_code ignored;
    if (timer_) timer_->cancel();
    if (socket_.is_open()) socket_.close(ignored);
    if (buffer_) owner_.giveBuffer(std::move(buffer_));
  }

  PlainHops& owner_;
  TransferRecord& record_;
  std::string host_;
  std::string port_;
  std::string key_;
  std::string head_;
  IdleConnections::Socket socket_;
  std::optional<asio::steady_timer> timer_;
  HostResolver::Endpoints addresses_;
  std::size_t next_ = 0;
  std::optional<asio::ip::address> refused_;
  std::optional<PlainResponseReader> reader_;
  std::unique_ptr<boost::beast::flat_buffer> buffer_;  // from the first receive
  bool pooled_ = false;
  bool retried_ = false;
  bool timedOut_ = false;
  HopState state_ = HopState::resolving;
};

PlainHops::PlainHops(asio::io_context& ioc, std::size_t maxIdleConnections,
                     const FetchSettings& settings, Ended ended)
    : ioc_(ioc),
      settings_(settings),
      ended_(std::move(ended)),
      userAgent_(std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version),
      resolver_(ioc),
      pool_(ioc, maxIdleConnections, limits::upstreamIdleConnectionLifetime) {}

PlainHops::~PlainHops() = default;

std::string PlainHops::upstreamKey(const RequestUrl& url) {
  return url.Host + ":" + portOf(url);
}

bool PlainHops::carries(const RequestUrl& url, const ProxyChoice& proxy) const {
  return !settings_.CurlOnly && url.Scheme == "http" && proxy.Proxy.empty() &&
         url.UserInfo.empty() &&
         (curlUpstreams_.empty() || !curlUpstreams_.contains(upstreamKey(url)));
}

void PlainHops::leaveToCurl(const std::string& key) {
  // A bound, not a record: an upstream forgotten is tried again, once.
  if (curlUpstreams_.size() >= limits::maxCurlOnlyUpstreams) curlUpstreams_.clear();
  curlUpstreams_.insert(key);
}

std::shared_ptr<PlainHop> PlainHops::start(TransferRecord& record, const RequestUrl& url) {
  std::string key = upstreamKey(url);
  std::optional<IdleConnections::Socket> pooled = pool_.take(key);
  auto hop = std::make_shared<PlainHop>(*this, record, url, std::move(key), std::move(pooled));
  hop->begin();
  return hop;
}

std::unique_ptr<boost::beast::flat_buffer> PlainHops::takeBuffer() {
  if (spareBuffers_.empty()) return std::make_unique<boost::beast::flat_buffer>();
  std::unique_ptr<boost::beast::flat_buffer> buffer = std::move(spareBuffers_.back());
  spareBuffers_.pop_back();
  return buffer;
}

void PlainHops::giveBuffer(std::unique_ptr<boost::beast::flat_buffer> buffer) {
  // Bytes left in it belong to an answer nobody reads any more.
  buffer->consume(buffer->size());
  if (spareBuffers_.size() < limits::spareReceiveBuffers)
    spareBuffers_.push_back(std::move(buffer));
}

void PlainHops::resume(PlainHop& hop) { hop.resume(); }

void PlainHops::stop(PlainHop& hop) { hop.stop(); }

}  // namespace lumaro

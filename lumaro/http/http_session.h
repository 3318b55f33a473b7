// One client connection over any Beast stream: reads requests in turn,
// routes them and writes answers. The service runs it over TCP
// (lumaro/http/session.cpp); the fuzz target for requests runs the same code over
// Beast's in-memory test stream.
#pragma once

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <memory>
#include <optional>

#include "lumaro/answer.h"
#include "lumaro/http/answer_head.h"
#include "lumaro/http/request_policy.h"
#include "lumaro/http/routing.h"
#include "lumaro/http/session.h"
#include "lumaro/process_handler.h"
#include "lumaro/request_decoder.h"

namespace lumaro {

// Serves stream as startSession serves a socket. Stream is beast::tcp_stream
// or an in-memory stream with close() (beast::test::stream).
template <typename Stream>
class BasicSession final : public std::enable_shared_from_this<BasicSession<Stream>>,
                           public LiveConnection {
 public:
  BasicSession(Stream stream, SessionParts parts) : stream_(std::move(stream)), parts_(parts) {}

  // Only a server torn down with connections still open gets here still
  // registered; no thread runs then and nobody waits for the registry.
  ~BasicSession() {
    if (registered_) parts_.registry.forget(this);
  }

  void start() { boost::asio::dispatch(stream_.get_executor(), step(&BasicSession::begin)); }

  void closeAfterAnswer() override {
    closeAfterAnswer_ = true;
    bool idle = waitingForRequest_ && buffer_.size() == 0 && !parser_->got_some();
    if (idle) closeNow();
  }

 private:
  using Self = BasicSession<Stream>;
  using error_code = boost::beast::error_code;

  // A completion handler that runs member on this session. Whatever member
  // throws (memory running out, say) ends this connection only, never the
  // I/O thread that serves all the others.
  template <typename... Args>
  auto step(void (Self::*member)(Args...)) {
    return [self = this->shared_from_this(), member](Args... args) {
      try {
        (self.get()->*member)(std::move(args)...);
      } catch (...) {
        self->closeNow();
      }
    };
  }

  void begin() {
    if (parts_.registry.draining()) return closeNow();
    parts_.registry.add(this);
    registered_ = true;
    readHeader();
  }

  void leaveRegistry() {
    if (!registered_) return;
    registered_ = false;
    parts_.registry.remove(this);
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(maxHeaderBytes);
    parser_->body_limit(boost::none);
    decoder_.reset();
    version_ = 11;  // until a request line says otherwise
    keepAlive_ = false;
    head_ = false;
    expectPending_ = false;
    bodyBroken_ = false;
    drained_ = 0;
    waitingForRequest_ = true;
    boost::beast::http::async_read_header(stream_, buffer_, *parser_,
                                          step(&BasicSession::onHeader));
  }

  void onHeader(error_code ec, std::size_t) {
    namespace http = boost::beast::http;
    waitingForRequest_ = false;
    if (ec) {
      if (std::optional<Answer> answer = answerForHeaderError(ec)) {
        return answerAndClose(std::move(*answer));
      }
      return closeNow();
    }
    auto& request = parser_->get();
    version_ = request.version();
    head_ = request.method() == http::verb::head;
    keepAlive_ = request.keep_alive();
    if (lacksRequiredHost(version_, request.count(http::field::host) != 0)) {
      return answerAndClose(badRequestAnswer());
    }
    declaredLength_ = 0;
    bodySeen_ = 0;
    if (!parser_->chunked()) {
      // The parser has already checked that the field holds one valid number.
      std::string_view length = request[http::field::content_length];
      std::from_chars(length.data(), length.data() + length.size(), declaredLength_);
    }
    expectPending_ = awaitsContinue(version_, parser_->is_done(), request[http::field::expect]);
    RouteDecision route = routeTarget(request.target(), request.method() == http::verb::connect);
    switch (route.Kind) {
      case RouteKind::process:
        decoder_ = std::make_unique<RequestDecoder>();
        if (expectPending_) return sendContinue();
        return readBody();
      case RouteKind::redirect:
        return finish(redirectAnswer(route.Location, request.method() == http::verb::get || head_));
      case RouteKind::notFound:
        return finish(errorAnswer(404, notFoundText));
      case RouteKind::badRequest:
        return answerAndClose(badRequestAnswer());
    }
  }

  void sendContinue() {
    namespace http = boost::beast::http;
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *interim,
                      [continued = step(&BasicSession::onContinueSent), interim](
                          error_code ec, std::size_t) { continued(ec); });
  }

  void onContinueSent(error_code ec) {
    if (ec) return closeNow();
    expectPending_ = false;
    readBody();
  }

  // Reads the next slice of the body into chunk_, then runs next with the
  // error and the count of body bytes that arrived.
  void readSlice(void (Self::*next)(error_code, std::size_t)) {
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    // read_some, not read: a slow client's first bytes must reach the decoder
    // without waiting for the slice to fill.
    boost::beast::http::async_read_some(
        stream_, buffer_, *parser_, [this, then = step(next)](error_code ec, std::size_t) {
          if (ec == boost::beast::http::error::need_buffer) ec = {};
          std::size_t got = chunk_.size() - parser_->get().body().size;
          bodySeen_ += got;
          then(ec, got);
        });
  }

  void readBody() {
    if (parser_->is_done()) {
      decoder_->finish();
      return bodyDecided();
    }
    readSlice(&BasicSession::onBody);
  }

  void onBody(error_code ec, std::size_t got) {
    if (got > 0) decoder_->write(std::string_view(chunk_.data(), got));
    if (ec) {
      // The body broke off or was badly framed: whatever the decoder got is
      // all there will be, and the connection cannot carry another request.
      bodyBroken_ = true;
      keepAlive_ = false;
    }
    if (!decoder_->done() && (ec || parser_->is_done())) decoder_->finish();
    if (decoder_->done()) return bodyDecided();
    readBody();
  }

  void bodyDecided() {
    Result<Request> request = decoder_->result();
    if (!request) return finish(errorAnswer(400, invalidRequestText));
    processHandler(*request, parts_.fetcher, parts_.converters, parts_.budget,
                   [self = this->shared_from_this()](Answer answer) {
                     boost::asio::post(self->stream_.get_executor(),
                                       [self, answer = std::move(answer)]() mutable {
                                         try {
                                           self->finish(std::move(answer));
                                         } catch (...) {
                                           self->closeNow();
                                         }
                                       });
                   });
  }

  void finish(Answer answer) {
    answer_ = std::move(answer);
    BodyState body{parser_->is_done(), bodyBroken_, expectPending_, declaredLength_, bodySeen_};
    switch (restOfBody(body)) {
      case BodyRest::none:
        return write();
      case BodyRest::close:
        keepAlive_ = false;
        return write();
      case BodyRest::drain:
        return readSlice(&BasicSession::onDrain);
    }
  }

  void onDrain(error_code ec, std::size_t got) {
    drained_ += got;
    switch (afterDrainSlice(static_cast<bool>(ec), parser_->is_done(), drained_)) {
      case DrainStep::again:
        return readSlice(&BasicSession::onDrain);
      case DrainStep::answer:
        return write();
      case DrainStep::answerAndClose:
        keepAlive_ = false;
        if (ec) bodyBroken_ = true;
        return write();
    }
  }

  void answerAndClose(Answer answer) {
    keepAlive_ = false;
    bodyBroken_ = true;
    answer_ = std::move(answer);
    write();
  }

  void write() {
    if (closeAfterAnswer_) keepAlive_ = false;
    // Head and body leave in one gather write, the body straight from the
    // buffer the download filled.
    answerHead_ = answerHead(answer_, version_, keepAlive_);
    std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(answerHead_),
                                                     boost::asio::buffer(answer_.Body)};
    if (head_) buffers[1] = boost::asio::const_buffer();
    boost::asio::async_write(
        stream_, buffers,
        [written = step(&BasicSession::onWrite)](error_code ec, std::size_t) { written(ec); });
  }

  void onWrite(error_code ec) {
    if (ec) return closeNow();
    // An answer already under way when the server began to stop still said
    // keep-alive; the client sees an idle connection close, as it may anyway.
    if (!keepAlive_ || closeAfterAnswer_) return closeGracefully();
    readHeader();
  }

  void closeGracefully() {
    if constexpr (requires { stream_.socket(); }) {
      error_code ignored;
      stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      stream_.expires_after(lingerTime);
    } else {
      stream_.close();
    }
    linger();
  }

  void linger() {
    stream_.async_read_some(boost::asio::buffer(chunk_), step(&BasicSession::onLinger));
  }

  void onLinger(error_code ec, std::size_t) {
    if (ec) return closeNow();
    linger();
  }

  void closeNow() {
    if constexpr (requires { stream_.socket(); }) {
      error_code ignored;
      stream_.socket().close(ignored);
    } else {
      stream_.close();
    }
    leaveRegistry();
  }

  Stream stream_;
  SessionParts parts_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::array<char, bodySlice> chunk_;
  std::unique_ptr<RequestDecoder> decoder_;
  Answer answer_;
  std::string answerHead_;  // the wire form of answer_'s status and headers
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool expectPending_ = false;
  bool bodyBroken_ = false;
  std::size_t drained_ = 0;
  std::uint64_t declaredLength_ = 0;  // Content-Length, 0 when chunked or absent
  std::uint64_t bodySeen_ = 0;        // body bytes read so far
  bool registered_ = false;
  bool waitingForRequest_ = false;
  bool closeAfterAnswer_ = false;
};

// Starts serving stream; see startSession.
template <typename Stream>
void startSessionOn(Stream stream, SessionParts parts) {
  std::make_shared<BasicSession<Stream>>(std::move(stream), parts)->start();
}

}  // namespace lumaro

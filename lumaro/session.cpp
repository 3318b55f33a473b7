// One client connection: reads requests in turn, routes them and writes answers.
#include "session.h"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "answer.h"
#include "process_handler.h"
#include "request_decoder.h"
#include "routing.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Request headers may be this large; browsers and proxies stay far below.
constexpr std::size_t maxHeaderBytes = 1 << 20;
// The request body is handed to the decoder in slices of this size.
constexpr std::size_t bodySlice = 16 * 1024;
// Unread request body that is read and dropped after the answer so the
// connection can carry the next request; beyond it the connection is closed.
constexpr std::size_t maxDrainBytes = 256 * 1024;
// After a closing answer, data the client still sends is read and dropped for
// this long so that the answer is not destroyed by a reset.
constexpr auto lingerTime = std::chrono::seconds(1);

Answer plainServerError(unsigned status, std::string_view text) {
  Answer answer;
  answer.Status = status;
  answer.Headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  answer.Body = text;
  return answer;
}

class Session : public std::enable_shared_from_this<Session>, public LiveConnection {
 public:
  Session(asio::ip::tcp::socket socket, SessionParts parts)
      : stream_(std::move(socket)), parts_(parts) {}

  // Only a server torn down with connections still open gets here still
  // registered; no thread runs then and nobody waits for the registry.
  ~Session() {
    if (registered_) parts_.registry.forget(this);
  }

  void start() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::begin, shared_from_this()));
  }

  void closeAfterAnswer() override {
    closeAfterAnswer_ = true;
    bool idle = waitingForRequest_ && buffer_.size() == 0 && !parser_->got_some();
    if (idle) closeNow();
  }

 private:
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
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    waitingForRequest_ = false;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return closeNow();
    if (ec == http::error::header_limit) {
      return answerAndClose(plainServerError(431, "431 Request Header Fields Too Large"));
    }
    if (ec && ec.category() == beast::http::make_error_code(http::error::bad_target).category()) {
      return answerAndClose(plainServerError(400, "400 Bad Request"));
    }
    if (ec) return closeNow();

    auto& request = parser_->get();
    version_ = request.version();
    head_ = request.method() == http::verb::head;
    keepAlive_ = request.keep_alive();
    declaredLength_ = 0;
    bodySeen_ = 0;
    if (!parser_->chunked()) {
      // The parser has already checked that the field holds one valid number.
      std::string_view length = request[http::field::content_length];
      std::from_chars(length.data(), length.data() + length.size(), declaredLength_);
    }
    expectPending_ = version_ >= 11 && !parser_->is_done() &&
                     beast::iequals(request[http::field::expect], "100-continue");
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
        return answerAndClose(plainServerError(400, "400 Bad Request"));
    }
  }

  void sendContinue() {
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *interim,
                      [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                        if (ec) return self->closeNow();
                        self->expectPending_ = false;
                        self->readBody();
                      });
  }

  // Reads the next slice of the body into chunk_.
  template <typename Next>
  void readSlice(Next next) {
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    // read_some, not read: a slow client's first bytes must reach the decoder
    // without waiting for the slice to fill.
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
                            if (ec == http::error::need_buffer) ec = {};
                            std::size_t got =
                                self->chunk_.size() - self->parser_->get().body().size;
                            (self.get()->*next)(ec, got);
                          });
  }

  void readBody() {
    if (parser_->is_done()) {
      decoder_->finish();
      return bodyDecided();
    }
    readSlice(&Session::onBody);
  }

  void onBody(beast::error_code ec, std::size_t got) {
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
                   [self = shared_from_this()](Answer answer) {
                     asio::post(self->stream_.get_executor(),
                                [self, answer = std::move(answer)]() mutable {
                                  self->finish(std::move(answer));
                                });
                   });
  }

  void finish(Answer answer) {
    answer_ = std::move(answer);
    if (parser_->is_done() || bodyBroken_) return write();
    if (expectPending_) {
      // The client waits for a go-ahead that will not come; its body never
      // arrives, so the connection cannot be reused.
      keepAlive_ = false;
      return write();
    }
    if (declaredLength_ > bodySeen_ && declaredLength_ - bodySeen_ > maxDrainBytes) {
      // Too much declared body left to be worth reading; close instead.
      keepAlive_ = false;
      return write();
    }
    drain();
  }

  void drain() { readSlice(&Session::onDrain); }

  void onDrain(beast::error_code ec, std::size_t got) {
    drained_ += got;
    if (ec) {
      keepAlive_ = false;
      bodyBroken_ = true;
      return write();
    }
    if (parser_->is_done()) return write();
    if (drained_ > maxDrainBytes) {
      keepAlive_ = false;
      return write();
    }
    drain();
  }

  void answerAndClose(Answer answer) {
    keepAlive_ = false;
    bodyBroken_ = true;
    answer_ = std::move(answer);
    write();
  }

  void write() {
    if (closeAfterAnswer_) keepAlive_ = false;
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer_.Status), version_);
    for (auto& [name, value] : answer_.Headers) response->set(name, value);
    response->body() = std::move(answer_.Body);
    response->keep_alive(keepAlive_);
    response->prepare_payload();
    if (head_) {
      auto headers =
          std::make_shared<http::response<http::empty_body>>(std::move(response->base()));
      http::async_write(stream_, *headers,
                        [self = shared_from_this(), headers](beast::error_code ec, std::size_t) {
                          self->onWrite(ec);
                        });
      return;
    }
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        self->onWrite(ec);
                      });
  }

  void onWrite(beast::error_code ec) {
    if (ec) return closeNow();
    // An answer already under way when the server began to stop still said
    // keep-alive; the client sees an idle connection close, as it may anyway.
    if (!keepAlive_ || closeAfterAnswer_) return closeGracefully();
    readHeader();
  }

  void closeGracefully() {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream_.expires_after(lingerTime);
    linger();
  }

  void linger() {
    stream_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->closeNow();
                              self->linger();
                            });
  }

  void closeNow() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    leaveRegistry();
  }

  beast::tcp_stream stream_;
  SessionParts parts_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::array<char, bodySlice> chunk_;
  std::unique_ptr<RequestDecoder> decoder_;
  Answer answer_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool expectPending_ = false;
  bool bodyBroken_ = false;
  std::size_t drained_ = 0;
  std::uint64_t declaredLength_ = 0;  // Content-Length, 0 when chunked or absent
  std::uint64_t bodySeen_ = 0;
  bool registered_ = false;
  bool waitingForRequest_ = false;
  bool closeAfterAnswer_ = false;
};

}  // namespace

void SessionRegistry::add(LiveConnection* connection) { live_.insert(connection); }

void SessionRegistry::remove(LiveConnection* connection) {
  live_.erase(connection);
  notifyIfEmpty();
}

void SessionRegistry::forget(LiveConnection* connection) { live_.erase(connection); }

void SessionRegistry::drain(std::function<void()> whenEmpty) {
  draining_ = true;
  whenEmpty_ = std::move(whenEmpty);
  // Closing a connection removes it from live_, so walk a copy. Nothing is
  // destroyed meanwhile: closing only cancels operations whose handlers run
  // later.
  std::vector<LiveConnection*> connections(live_.begin(), live_.end());
  for (LiveConnection* connection : connections) connection->closeAfterAnswer();
  notifyIfEmpty();
}

void SessionRegistry::notifyIfEmpty() {
  if (!draining_ || !live_.empty() || !whenEmpty_) return;
  auto whenEmpty = std::move(whenEmpty_);
  whenEmpty_ = nullptr;
  whenEmpty();
}

void startSession(asio::ip::tcp::socket socket, SessionParts parts) {
  std::make_shared<Session>(std::move(socket), parts)->start();
}

}  // namespace lumaro

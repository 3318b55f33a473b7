// One client connection over any Beast stream: reads requests in turn,
// routes them and writes answers. The service runs it over TCP
// (lumaro/http/session.cpp); the fuzz target for requests runs the same code over
// Beast's in-memory test stream.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "lumaro/answer.h"
#include "lumaro/http/answer_head.h"
#include "lumaro/http/body_slice.h"
#include "lumaro/http/charged_allocator.h"
#include "lumaro/http/request_policy.h"
#include "lumaro/http/routing.h"
#include "lumaro/http/send_pace.h"
#include "lumaro/http/session.h"
#include "lumaro/observe/request_observer.h"
#include "lumaro/observe/url_host.h"
#include "lumaro/process_handler.h"
#include "lumaro/request_decoder.h"

namespace lumaro {

// Beast's request parser, except that a field too large for Beast's field
// store fails the read as a head too large, to be answered like any other.
// The store keeps 16-bit offsets and throws std::length_error for a field of
// 64 KiB or more, far below the limit on the whole head; thrown inside the
// read, that would end the connection without an answer.
class RequestParser final
    : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    try {
      get().insert(name, nameText, value);
    } catch (const std::length_error&) {
      ec = boost::beast::http::error::header_limit;
    }
  }
};

// Serves stream as startSession serves a socket. Stream is beast::tcp_stream
// or an in-memory stream with close() (beast::test::stream); only a TCP
// stream has deadlines and is watched while a request is handled.
//
// A request goes through these phases, each with its own bound:
//   idle     waits for the first byte of a request: deadlines.Idle; the
//            registry holds it as idle, so a shortage of descriptors may
//            close it;
//   head     until the head is complete: deadlines.Head from the first byte;
//   body     until the first JSON value ends: deadlines.BodyStall between
//            reads, at most limits::maxBodyBytes, and body bytes beyond
//            limits::bodyAllowance charged to the memory budget until the
//            body is decoded;
//   handling the fetch and conversion: no deadline; a read stays outstanding
//            so that a client that leaves is seen at once, and what it reads
//            stays in buffer_ for the next parse;
//   answer   the rest of the body drained or the connection marked to close,
//            then the answer written: deadlines.SendStall between writes
//            that move bytes, once the first write has not taken it all;
// and then idle again, or a graceful close.
template <typename Stream>
class BasicSession final : public std::enable_shared_from_this<BasicSession<Stream>>,
                           public LiveConnection {
 public:
  BasicSession(Stream stream, SessionParts parts) : stream_(std::move(stream)), parts_(parts) {}

  // A session that ends while its server runs (an exception inside Beast
  // dropped its last handler) leaves the registry and gives its charge back.
  // In a server torn down with connections still open nothing else runs: it
  // leaves the registry alone, and only its buffers go back to the budget,
  // which its shard keeps until the io_context is gone.
  ~BasicSession() {
    if (!registered_) return;
    if (parts_.Registry.tornDown()) {
      parts_.Registry.forget(this);
      return;
    }
    parts_.Registry.remove(this);
    giveBackBodyCharge();
  }

  void start() { boost::asio::dispatch(stream_.get_executor(), step(&BasicSession::begin)); }

  void closeAfterAnswer() override {
    closeAfterAnswer_ = true;
    if (waitingForRequest_) closeNow();
  }

  void closeIdle() override {
    noteEnded(Cause::shed);
    closeNow();
  }

  void abandonFetch() override {
    if (abandoned_) abandoned_->store(true);
  }

 private:
  using Self = BasicSession<Stream>;
  using error_code = boost::beast::error_code;
  static constexpr bool overTcp = requires(Stream & s) { s.socket(); };

  // The first read of a request on an idle connection, and the buffer an
  // idle connection holds: enough for most whole requests, and small enough
  // that 4,000 idle connections hold 16 MiB.
  static constexpr std::size_t firstReadBytes = 4096;
  // The most an answer's write hands the socket at once, as asio's
  // transfer_all does.
  static constexpr std::size_t writeStep = 65536;

  // A completion handler that runs member on this session, unless the
  // session has closed meanwhile. Whatever member throws (memory running
  // out, say) ends this connection only, never the I/O thread that serves
  // all the others.
  template <typename... Args>
  auto step(void (Self::*member)(Args...)) {
    return [self = this->shared_from_this(), member](Args... args) {
      if (self->closed_) return;
      try {
        (self.get()->*member)(std::move(args)...);
      } catch (...) {
        self->closeNow();
      }
    };
  }

  void begin() {
    if (parts_.Registry.draining()) return closeNow();
    parts_.Registry.add(this);
    registered_ = true;
    // While the socket is surely open: a deadline closes it before its line.
    if (parts_.Observer && parts_.Observer->logging()) clientAddress();
    readHeader();
  }

  void leaveRegistry() {
    if (!registered_) return;
    registered_ = false;
    parts_.Registry.remove(this);
  }

  void setDeadline(std::chrono::milliseconds after) {
    if constexpr (overTcp) stream_.expires_after(after);
  }

  void clearDeadline() {
    if constexpr (overTcp) stream_.expires_never();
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
    // Bytes of this request are here already: read ahead or pipelined.
    if (buffer_.size() > 0) return readHead();
    waitingForRequest_ = true;
    parts_.Registry.markIdle(this);
    chunk_.reset();
    if (buffer_.capacity() > firstReadBytes) buffer_.shrink_to_fit();
    setDeadline(parts_.Deadlines.Idle);
    stream_.async_read_some(buffer_.prepare(firstReadBytes), step(&BasicSession::onFirstBytes));
  }

  void onFirstBytes(error_code ec, std::size_t got) {
    waitingForRequest_ = false;
    buffer_.commit(got);
    // The client left, or stayed silent for too long.
    if (ec) return closeNow();
    parts_.Registry.markBusy(this);
    readHead();
  }

  void readHead() {
    requestStarted_ = SessionRegistry::Clock::now();
    // A head already whole in buffer_ (pipelined, or read with the first
    // bytes) is parsed here, not after another turn of the io_context.
    error_code parsed;
    if (parseBuffered(parsed) && (parsed || parser_->is_header_done())) return onHeader(parsed, 0);
    setDeadline(parts_.Deadlines.Head);
    boost::beast::http::async_read_header(stream_, buffer_, *parser_,
                                          step(&BasicSession::onHeader));
  }

  void onHeader(error_code ec, std::size_t) {
    namespace http = boost::beast::http;
    if (ec == boost::beast::error::timeout) noteEnded(Cause::clientDeadline);
    if (ec) {
      if (bufferRefused_) return answerAndClose(errorAnswer(503, unavailableText));
      if (std::optional<Answer> answer = answerForHeaderError(ec)) {
        return answerAndClose(std::move(*answer));
      }
      return closeNow();
    }
    // A large head's buffer, and its charge, need not last while the
    // request is handled.
    if (buffer_.capacity() > limits::readBufferAllowance) buffer_.shrink_to_fit();
    auto& request = parser_->get();
    version_ = request.version();
    head_ = request.method() == http::verb::head;
    keepAlive_ = request.keep_alive();
    if (lacksRequiredHost(version_, request.count(http::field::host) != 0)) {
      return answerAndClose(badRequestAnswer());
    }
    switch (judgeFraming(version_, request.count(http::field::transfer_encoding) != 0,
                         parser_->chunked())) {
      case Framing::sound:
        break;
      case Framing::refuse:
        return answerAndClose(badRequestAnswer());
      case Framing::closeAfter:
        keepAlive_ = false;
        break;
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
    clearDeadline();
    http::async_write(stream_, *interim,
                      [continued = step(&BasicSession::onContinueSent), interim](
                          error_code ec, std::size_t) { continued(ec); });
  }

  void onContinueSent(error_code ec) {
    if (ec) return closeNow();
    expectPending_ = false;
    readBody();
  }

  // Hands the parser what buffer_ holds, as Beast's reads do before they
  // read; false when buffer_ is empty. ec is the parser's error, if any;
  // "need more" and "need buffer" are none.
  bool parseBuffered(error_code& ec) {
    if (buffer_.size() == 0) return false;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == boost::beast::http::error::need_more ||
        ec == boost::beast::http::error::need_buffer) {
      ec = {};
    }
    return true;
  }

  // Reads the next slice of the body, at most room bytes, into chunk_, then
  // runs next with the error and the count of body bytes that arrived.
  void readSlice(void (Self::*next)(error_code, std::size_t), std::size_t room) {
    if (!chunk_) chunk_ = takeBodySlice();
    const std::size_t size = std::min(chunk_->size(), room);
    auto& body = parser_->get().body();
    body.data = chunk_->data();
    body.size = size;
    // Body bytes that came with the head are taken at once.
    error_code parsed;
    if (parseBuffered(parsed)) {
      const std::size_t got = size - body.size;
      if (got > 0 || parsed || parser_->is_done()) {
        bodySeen_ += got;
        return (this->*next)(parsed, got);
      }
    }
    setDeadline(parts_.Deadlines.BodyStall);
    // read_some, not read: a slow client's first bytes must reach the decoder
    // without waiting for the slice to fill.
    boost::beast::http::async_read_some(
        stream_, buffer_, *parser_, [this, size, then = step(next)](error_code ec, std::size_t) {
          if (ec == boost::beast::http::error::need_buffer) ec = {};
          std::size_t got = size - parser_->get().body().size;
          bodySeen_ += got;
          then(ec, got);
        });
  }

  void readBody() {
    if (parser_->is_done()) {
      decoder_->finish();
      return bodyDecided();
    }
    // The decoder has been fed every byte seen so far and is not done: the
    // first value is still open.
    if (bodySeen_ >= limits::maxBodyBytes)
      return answerAndClose(errorAnswer(413, bodyTooLargeText));
    readSlice(&BasicSession::onBody, limits::maxBodyBytes - bodySeen_);
  }

  void onBody(error_code ec, std::size_t got) {
    if (got > 0) {
      // Charged before the decoder grows by it.
      if (!chargeBody(bodySeen_)) return answerAndClose(errorAnswer(503, unavailableText));
      decoder_->write(std::string_view(chunk_->data(), got));
    }
    // Trailer fields, after the last chunk, are a head in all but name: one
    // too large for the field store, or trailers beyond what the buffer
    // holds, are answered as a head too large.
    if (bufferRefused_) return answerAndClose(errorAnswer(503, unavailableText));
    if (ec == boost::beast::http::error::header_limit ||
        ec == boost::beast::http::error::buffer_overflow) {
      return answerAndClose(errorAnswer(431, headerTooLargeText));
    }
    // Its answer cannot be written any more: the stream closed at the deadline.
    if (ec == boost::beast::error::timeout) deadlinePassed_ = true;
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

  // Charges what the body makes the decoder hold beyond limits::bodyAllowance, held
  // bytes seen in all; false when the budget has no room for it now.
  bool chargeBody(std::uint64_t held) {
    const std::uint64_t due = held > limits::bodyAllowance ? held - limits::bodyAllowance : 0;
    if (due <= bodyCharged_) return true;
    if (!parts_.Budget.tryCharge(due - bodyCharged_)) return false;
    bodyCharged_ = due;
    return true;
  }

  // Given back once the body is decoded, or when the connection ends first.
  void giveBackBodyCharge() {
    if (bodyCharged_ == 0) return;
    parts_.Budget.giveBack(bodyCharged_);
    bodyCharged_ = 0;
  }

  void bodyDecided() {
    Result<Request> request = decoder_->result();
    decoder_.reset();
    // The decoder's buffers are gone; the fetch that follows may wait for
    // memory itself, and the URL it holds meanwhile is bounded on its own.
    giveBackBodyCharge();
    if (!request) return finish(errorAnswer(400, invalidRequestText));
    // Only a log line shows the host; without one nothing is spent on it.
    if (parts_.Observer && parts_.Observer->logging()) upstreamHost_ = hostOfUrl(request->Img);
    abandoned_ = std::make_shared<std::atomic<bool>>(false);
    fetchStarted_ = SessionRegistry::Clock::now();
    handling_ = true;
    countInFlight(1);
    processHandler(
        *request, parts_.Fetcher, parts_.Converters.executors(), parts_.Budget,
        [self = this->shared_from_this()](Answer answer) {
          boost::asio::post(self->stream_.get_executor(),
                            [self, answer = std::move(answer)]() mutable {
                              try {
                                self->onAnswer(std::move(answer));
                              } catch (...) {
                                self->closeNow();
                              }
                            });
        },
        &convertWebpToPng, abandoned_);
    readAhead();
  }

  // Keeps a read outstanding while the request is handled, until what it
  // read ahead reaches limits::maxReadAheadBytes.
  void readAhead() {
    if constexpr (overTcp) {
      if (!handling_ || buffer_.size() >= limits::maxReadAheadBytes) return;
      readingAhead_ = true;
      clearDeadline();
      stream_.async_read_some(buffer_.prepare(limits::maxReadAheadBytes - buffer_.size()),
                              step(&BasicSession::onReadAhead));
    }
  }

  void onReadAhead(error_code ec, std::size_t got) {
    readingAhead_ = false;
    buffer_.commit(got);
    // Cancelled, or done anyway, because the answer is ready.
    if (answerReady_) {
      answerReady_ = false;
      return afterAnswer();
    }
    // End of stream or a reset: nobody will read the answer.
    if (ec) return clientLeft();
    readAhead();
  }

  // Gives the descriptor back at once; the fetch runs on, and the session
  // waits in the registry as departed until its answer comes to be dropped.
  void clientLeft() {
    departed_ = true;
    closeSocket();
    parts_.Registry.markDeparted(this, fetchStarted_);
  }

  void onAnswer(Answer answer) {
    handling_ = false;
    countInFlight(-1);
    abandoned_.reset();
    if (departed_ || closed_) {
      if (departed_)
        noteEnded(answer.Trace.Cause == Cause::abandoned ? Cause::abandoned : Cause::clientLeft);
      giveBackBodyCharge();
      return leaveRegistry();
    }
    answer_ = std::move(answer);
    if constexpr (overTcp) {
      if (readingAhead_) {
        answerReady_ = true;
        // The read ahead completes, aborted or with what it got, and goes on.
        error_code ignored;
        stream_.socket().cancel(ignored);
        return;
      }
    }
    afterAnswer();
  }

  void finish(Answer answer) {
    answer_ = std::move(answer);
    afterAnswer();
  }

  void afterAnswer() {
    BodyState body{parser_->is_done(), bodyBroken_, expectPending_, declaredLength_, bodySeen_};
    switch (restOfBody(body)) {
      case BodyRest::none:
        return write();
      case BodyRest::close:
        keepAlive_ = false;
        return write();
      case BodyRest::drain:
        return readSlice(&BasicSession::onDrain, bodySlice);
    }
  }

  void onDrain(error_code ec, std::size_t got) {
    drained_ += got;
    switch (afterDrainSlice(static_cast<bool>(ec), parser_->is_done(), drained_)) {
      case DrainStep::again:
        return readSlice(&BasicSession::onDrain, bodySlice);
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
    decoder_.reset();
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
    // An answer that leaves in one write needs no deadline; once the client
    // falls behind, each write that moves bytes gives it deadlines.SendStall
    // more.
    clearDeadline();
    const std::size_t total = boost::asio::buffer_size(buffers);
    pace_.start(SendPace::Clock::now());
    boost::asio::async_write(
        stream_, buffers,
        [this, total](error_code ec, std::size_t sent) -> std::size_t {
          if (ec || sent == total) return 0;
          if (sent > 0) setDeadline(parts_.Deadlines.SendStall);
          if (sent > 0 && tooSlowForWaitingWork(sent)) return 0;
          return writeStep;
        },
        [written = step(&BasicSession::onWrite)](error_code ec, std::size_t sent) {
          written(ec, sent);
        });
  }

  // An answer that holds a large charge and leaves slower than the floor is
  // cut once large work waits for memory: its client would keep the charge
  // for hours (600 MiB at 51 KiB/s), and the work behind it waits as long.
  bool tooSlowForWaitingWork(std::size_t sent) {
    const auto now = SendPace::Clock::now();
    pace_.moved(now, sent);
    cutSlow_ = pace_.tooSlow(now) && answer_.Charge && parts_.Budget.largeWorkWaits() &&
               !parts_.Budget.isSmallWork(answer_.Charge->bytes());
    return cutSlow_;
  }

  // The client's address, looked up once a connection, and only for a line
  // that needs it.
  const std::string& clientAddress() {
    if constexpr (overTcp) {
      if (client_.empty()) {
        error_code ignored;
        client_ = addressForLog(stream_.socket().remote_endpoint(ignored).address());
      }
    }
    return client_;
  }

  void countInFlight(int by) {
    if (!parts_.Observer) return;
    parts_.Observer->metrics().InFlight.fetch_add(by, std::memory_order_relaxed);
  }

  void noteEnded(Cause cause) {
    if (!parts_.Observer) return;
    parts_.Observer->connectionEnded(cause, parts_.Observer->logging() ? clientAddress() : "");
  }

  // Counts and logs the answer just written, sent bytes of it.
  void observeAnswer(std::size_t sent, error_code ec) {
    if (!parts_.Observer) return;
    if (!upstreamHost_.empty()) answer_.Trace.Host = std::move(upstreamHost_);
    upstreamHost_.clear();
    if (ec == boost::beast::error::timeout || deadlinePassed_) {
      answer_.Trace.Cause = Cause::clientDeadline;
      deadlinePassed_ = false;
    }
    const std::string none;
    parts_.Observer->answered(answer_, sent, SessionRegistry::Clock::now() - requestStarted_,
                              parts_.Observer->logs(answer_.StatusCode) ? clientAddress() : none);
  }

  void onWrite(error_code ec, std::size_t sent) {
    observeAnswer(sent, ec);
    giveBackBodyCharge();
    if (std::exchange(cutSlow_, false)) ec = boost::asio::error::timed_out;
    // A kept-alive connection must not hold its last answer, a large relay
    // say, while it waits.
    answer_ = Answer();
    answerHead_ = std::string();
    if (ec) return closeNow();
    // An answer already under way when the server began to stop still said
    // keep-alive; the client sees an idle connection close, as it may anyway.
    if (!keepAlive_ || closeAfterAnswer_) return closeGracefully();
    readHeader();
  }

  void closeGracefully() {
    if constexpr (overTcp) {
      error_code ignored;
      stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      stream_.expires_after(lingerTime);
    } else {
      stream_.close();
    }
    if (!chunk_) chunk_ = takeBodySlice();
    linger();
  }

  void linger() {
    stream_.async_read_some(boost::asio::buffer(*chunk_), step(&BasicSession::onLinger));
  }

  void onLinger(error_code ec, std::size_t) {
    if (ec) return closeNow();
    linger();
  }

  void closeSocket() {
    closed_ = true;
    if constexpr (overTcp) {
      error_code ignored;
      stream_.socket().close(ignored);
    } else {
      stream_.close();
    }
  }

  void closeNow() {
    if (!closed_) closeSocket();
    if (departed_ && handling_) return;  // stays registered until the fetch ends
    giveBackBodyCharge();
    leaveRegistry();
  }

  Stream stream_;
  SessionParts parts_;
  // What was read and not parsed yet: at most a whole head and one read
  // beyond it. The parser bounds heads by themselves, but not the trailer
  // fields of a chunked body, which it takes only once they are complete.
  // Large blocks of it are charged to the memory budget (ChargedAllocator).
  bool bufferRefused_ = false;  // the budget had no room for buffer_ to grow
  boost::beast::basic_flat_buffer<ChargedAllocator<char>> buffer_{
      maxHeaderBytes + 65536, ChargedAllocator<char>(parts_.Budget, bufferRefused_)};
  std::optional<RequestParser> parser_;
  // Where body slices land; only while a body is read or the connection
  // lingers, so that idle connections do not hold it.
  BodySlice chunk_;
  std::unique_ptr<RequestDecoder> decoder_;
  Answer answer_;
  std::string answerHead_;  // the wire form of answer_'s status and headers
  SendPace pace_{parts_.Deadlines.SlowAnswerFloor, parts_.Deadlines.SlowAnswerWindow};
  bool cutSlow_ = false;     // the answer was cut as too slow for the work that waits
  AbandonSignal abandoned_;  // the fetch's, while the request is handled
  SessionRegistry::Clock::time_point fetchStarted_;
  SessionRegistry::Clock::time_point requestStarted_;  // its first byte, or its head's first parse
  std::string client_;           // the client's address for the log, once looked up
  std::string upstreamHost_;     // the handled request's, for the log
  bool deadlinePassed_ = false;  // the body stalled: the answer that follows cannot be sent
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool expectPending_ = false;
  bool bodyBroken_ = false;
  std::size_t drained_ = 0;
  std::uint64_t declaredLength_ = 0;  // Content-Length, 0 when chunked or absent
  std::uint64_t bodySeen_ = 0;        // body bytes read so far
  std::uint64_t bodyCharged_ = 0;     // what the memory budget holds for this request
  bool registered_ = false;
  bool waitingForRequest_ = false;  // idle: no byte of a next request yet
  bool handling_ = false;           // the handler has not answered yet
  bool readingAhead_ = false;
  bool answerReady_ = false;  // answer_ waits for the read ahead to complete
  bool departed_ = false;     // the client left while its request was handled
  bool closed_ = false;       // the stream is closed; handlers that come do nothing
  bool closeAfterAnswer_ = false;
};

// Starts serving stream; see startSession.
template <typename Stream>
void startSessionOn(Stream stream, SessionParts parts) {
  std::make_shared<BasicSession<Stream>>(std::move(stream), parts)->start();
}

}  // namespace lumaro

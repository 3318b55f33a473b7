// One client connection over any Beast stream: reads requests in turn,
// hands them on and writes answers. The service runs it over TCP
// (lumaro/http/session.cpp); the fuzz target for requests runs the same code over
// Beast's in-memory test stream. What to do with a request is decided
// elsewhere (head_verdict.h, request_policy.h); this keeps the reads, the
// writes and the phase (session_phase.h) that they move through.
#pragma once

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "lumaro/answer.h"
#include "lumaro/http/answer_handoff.h"
#include "lumaro/http/answer_writer.h"
#include "lumaro/http/body_charge.h"
#include "lumaro/http/head_verdict.h"
#include "lumaro/http/registered_phase.h"
#include "lumaro/http/request_exchange.h"
#include "lumaro/http/request_policy.h"
#include "lumaro/http/request_reader.h"
#include "lumaro/http/session_observation.h"
#include "lumaro/http/session_parts.h"
#include "lumaro/http/session_stream.h"
#include "lumaro/process_handler.h"
#include "lumaro/request_decoder.h"

namespace lumaro {

// Serves stream as startSession serves a socket. Stream is beast::tcp_stream
// or an in-memory stream with close() (beast::test::stream); only a TCP
// stream has deadlines and is watched while a request is handled. The
// phases and their bounds are SessionPhase's.
template <typename Stream>
class BasicSession final : public std::enable_shared_from_this<BasicSession<Stream>>,
                           public LiveConnection,
                           public DepartureWatch::Handled {
 public:
  BasicSession(Stream stream, SessionParts parts) : stream_(std::move(stream)), parts_(parts) {}

  // A session that ends while its server runs (an exception inside Beast
  // dropped its last handler) leaves the registry and gives its charge back;
  // in a server torn down, only its buffers go back (see leaveAtEnd).
  ~BasicSession() {
    if (parts_.Departures) parts_.Departures->leave(*this);
    if (phase_.leaveAtEnd()) bodyCharge_.giveBack();
  }

  void start() { boost::asio::dispatch(stream_.get_executor(), step(&BasicSession::begin)); }

  void closeAfterAnswer() override {
    closeAfterAnswer_ = true;
    if (phase_.is(SessionPhase::idle)) closeNow();
  }

  void closeIdle() override {
    observation_.ended(Cause::shed);
    closeNow();
  }

  void idleTimedOut() override { closeNow(); }

  void abandonFetch() override {
    if (abandoned_) abandoned_->store(true);
  }

  void watchClient() override { readAhead(); }

 private:
  using Self = BasicSession<Stream>;
  using error_code = boost::beast::error_code;

  // A completion handler that runs member on this session, unless its
  // socket has closed meanwhile. Whatever member throws (memory running
  // out, say) ends this connection only, never the I/O thread that serves
  // all the others.
  template <typename... Args>
  auto step(void (Self::*member)(Args...)) {
    return [self = this->shared_from_this(), member](Args... args) {
      if (socketClosed(self->phase_.phase())) return;
      try {
        (self.get()->*member)(std::move(args)...);
      } catch (...) {
        self->closeNow();
      }
    };
  }

  void begin() {
    if (parts_.Registry.draining()) return closeNow();
    // While the socket is surely open: a deadline closes it before its line.
    if (observation_.logging()) observation_.knowClient(clientAddressOf(stream_));
    readHeader();
  }

  void readHeader() {
    reader_.beginRequest();
    decoder_.reset();
    exchange_ = {};
    // Bytes of this request are here already: read ahead or pipelined. Not
    // inside the write of the last answer, though (see writingAtOnce).
    if (reader_.hasBuffered()) {
      if (writer_.writingAtOnce()) {
        return boost::asio::post(stream_.get_executor(), step(&BasicSession::readHeader));
      }
      phase_.moveTo(SessionPhase::readingHead);
      return readHead();
    }
    phase_.moveTo(SessionPhase::idle);
    reader_.settleIdle();
    // The shard's IdleSweep bounds the wait.
    reader_.readFirstBytes(step(&BasicSession::onFirstBytes));
  }

  void onFirstBytes(error_code ec) {
    if (ec) return closeNow();  // the client left
    phase_.moveTo(SessionPhase::readingHead);
    readHead();
  }

  void readHead() {
    observation_.requestStarted();
    // A head already whole in the read buffer (pipelined, or read with the
    // first bytes) is parsed here, not after another turn of the io_context.
    error_code parsed;
    if (reader_.headFromBuffer(parsed)) return onHeader(parsed, 0);
    setDeadline(stream_, parts_.Deadlines.Head);
    reader_.readHead(step(&BasicSession::onHeader));
  }

  void onHeader(error_code ec, std::size_t) {
    if (ec == boost::beast::error::timeout) observation_.ended(Cause::clientDeadline);
    if (ec) {
      if (reader_.bufferRefused()) return answerAndClose(errorAnswer(503, unavailableText));
      if (std::optional<Answer> answer = answerForHeaderError(ec)) {
        return answerAndClose(std::move(*answer));
      }
      return closeNow();
    }
    reader_.settleAfterHead();
    const HeadFacts facts = reader_.parser().facts();
    HeadVerdict verdict = judgeHead(facts);
    exchange_ = RequestExchange::begunBy(facts, verdict);
    switch (verdict.Step) {
      case HeadStep::answerAndClose:
        return answerAndClose(std::move(verdict.Reply));
      case HeadStep::answer:
        return finish(std::move(verdict.Reply));
      case HeadStep::readBody:
      case HeadStep::continueFirst:
        phase_.moveTo(SessionPhase::readingBody);
        decoder_ = std::make_unique<RequestDecoder>();
        if (verdict.Step == HeadStep::continueFirst) {
          return writer_.writeContinue(step(&BasicSession::onContinueSent));
        }
        return readBody();
    }
  }

  void onContinueSent(error_code ec) {
    if (ec) return closeNow();
    exchange_.AwaitsContinue = false;
    readBody();
  }

  void readBody() {
    if (reader_.bodyComplete()) {
      decoder_->finish();
      return bodyDecided();
    }
    // The decoder has been fed every byte seen so far and is not done: the
    // first value is still open.
    if (reader_.bodySeen() >= limits::maxBodyBytes)
      return answerAndClose(errorAnswer(413, bodyTooLargeText));
    reader_.readSlice(limits::maxBodyBytes - reader_.bodySeen(), parts_.Deadlines.BodyStall,
                      step(&BasicSession::onBody));
  }

  void onBody(error_code ec, std::size_t got) {
    if (got > 0) {
      // Charged before the decoder grows by it.
      if (!bodyCharge_.cover(reader_.bodySeen())) {
        return answerAndClose(errorAnswer(503, unavailableText));
      }
      decoder_->write(reader_.slice(got));
    }
    if (reader_.bufferRefused()) return answerAndClose(errorAnswer(503, unavailableText));
    if (std::optional<Answer> answer = answerForTrailerError(ec)) {
      return answerAndClose(std::move(*answer));
    }
    // Its answer cannot be written any more: the stream closed at the deadline.
    if (ec == boost::beast::error::timeout) observation_.deadlinePassed();
    if (ec) {
      // The body broke off or was badly framed: whatever the decoder got is
      // all there will be, and the connection cannot carry another request.
      exchange_.BodyBroken = true;
      exchange_.KeepAlive = false;
    }
    if (!decoder_->done() && (ec || reader_.bodyComplete())) decoder_->finish();
    if (decoder_->done()) return bodyDecided();
    readBody();
  }

  void bodyDecided() {
    Result<Request> request = decoder_->result();
    decoder_.reset();
    // The decoder's buffers are gone; the fetch that follows may wait for
    // memory itself, and the URL it holds meanwhile is bounded on its own.
    bodyCharge_.giveBack();
    if (!request) return finish(errorAnswer(400, invalidRequestText));
    abandoned_ = std::make_shared<std::atomic<bool>>(false);
    fetchStarted_ = SessionRegistry::Clock::now();
    phase_.moveTo(SessionPhase::handling);
    observation_.handlingStarted(request->Img);
    processHandler(*request, parts_.FetchSeam, parts_.Converters.executors(), parts_.Budget,
                   answerHandoff(), &convertWebpToPng, abandoned_);
    // An answer made at once, on this thread, has already moved the session on.
    if (!phase_.is(SessionPhase::handling)) return;
    if (!parts_.Departures) return readAhead();
    parts_.Departures->watchLater(*this, fetchStarted_);
  }

  // Where the handler's answer goes: taken at once when it is made on this
  // thread. That cannot overtake anything: a session handles one request at
  // a time, and the next begins only after the answer's write completes.
  AnswerCallback answerHandoff() {
    return handOnTo(stream_.get_executor(), [self = this->shared_from_this()](Answer answer) {
      try {
        self->onAnswer(std::move(answer));
      } catch (...) {
        self->closeNow();
      }
    });
  }

  // Keeps a read outstanding while the request is handled (from the start,
  // or once DepartureWatch says so), until what it read ahead reaches
  // limits::maxReadAheadBytes.
  void readAhead() {
    if constexpr (overTcp<Stream>) {
      if (!phase_.is(SessionPhase::handling) || !reader_.readAheadRoom()) return;
      readAheadPending_ = true;
      clearDeadline(stream_);
      reader_.readAhead(step(&BasicSession::onReadAhead));
    }
  }

  void onReadAhead(error_code ec) {
    readAheadPending_ = false;
    // Cancelled, or done anyway, because the answer is ready.
    if (phase_.is(SessionPhase::answerReady)) return afterAnswer();
    // End of stream or a reset: nobody will read the answer.
    if (ec) return clientLeft();
    readAhead();
  }

  // Gives the descriptor back at once; the fetch runs on, and the session
  // waits in the registry as departed until its answer comes to be dropped.
  void clientLeft() {
    closeStream(stream_);
    phase_.moveTo(SessionPhase::departed, fetchStarted_);
  }

  void onAnswer(Answer answer) {
    if (parts_.Departures) parts_.Departures->leave(*this);
    observation_.handlingEnded();
    abandoned_.reset();
    if (phase_.is(SessionPhase::departed)) {
      observation_.ended(answer.Trace.Cause == Cause::abandoned ? Cause::abandoned
                                                                : Cause::clientLeft);
      bodyCharge_.giveBack();
      phase_.moveTo(SessionPhase::closed);
      return;
    }
    if (phase_.is(SessionPhase::closed)) return;
    writer_.hold(std::move(answer));
    if (readAheadPending_) {
      phase_.moveTo(SessionPhase::answerReady);
      // The read ahead completes, aborted or with what it got, and goes on.
      cancelReads(stream_);
      return;
    }
    afterAnswer();
  }

  void finish(Answer answer) {
    writer_.hold(std::move(answer));
    afterAnswer();
  }

  void afterAnswer() {
    const BodyState body{reader_.bodyComplete(), exchange_.BodyBroken, exchange_.AwaitsContinue,
                         exchange_.DeclaredLength, reader_.bodySeen()};
    switch (restOfBody(body)) {
      case BodyRest::none:
        return write();
      case BodyRest::close:
        exchange_.KeepAlive = false;
        return write();
      case BodyRest::drain:
        phase_.moveTo(SessionPhase::draining);
        return drainSlice();
    }
  }

  void drainSlice() {
    reader_.readSlice(bodySlice, parts_.Deadlines.BodyStall, step(&BasicSession::onDrain));
  }

  void onDrain(error_code ec, std::size_t got) {
    exchange_.Drained += got;
    switch (afterDrainSlice(static_cast<bool>(ec), reader_.bodyComplete(), exchange_.Drained)) {
      case DrainStep::again:
        return drainSlice();
      case DrainStep::answer:
        return write();
      case DrainStep::answerAndClose:
        exchange_.KeepAlive = false;
        if (ec) exchange_.BodyBroken = true;
        return write();
    }
  }

  void answerAndClose(Answer answer) {
    exchange_.KeepAlive = false;
    exchange_.BodyBroken = true;
    decoder_.reset();
    writer_.hold(std::move(answer));
    write();
  }

  void write() {
    phase_.moveTo(SessionPhase::answering);
    if (closeAfterAnswer_) exchange_.KeepAlive = false;
    writer_.write(exchange_.Version, exchange_.KeepAlive, exchange_.HeadOnly,
                  step(&BasicSession::onWrite));
  }

  void onWrite(error_code ec, std::size_t sent) {
    observation_.answered(writer_.answer(), sent, ec == boost::beast::error::timeout);
    bodyCharge_.giveBack();
    if (writer_.takeCut()) ec = boost::asio::error::timed_out;
    writer_.release();
    if (ec) return closeNow();
    // An answer already under way when the server began to stop still said
    // keep-alive; the client sees an idle connection close, as it may anyway.
    if (!exchange_.KeepAlive || closeAfterAnswer_) return closeGracefully();
    readHeader();
  }

  void closeGracefully() {
    phase_.moveTo(SessionPhase::lingering);
    shutdownSend(stream_, lingerTime);
    linger();
  }

  void linger() { reader_.lingerRead(step(&BasicSession::onLinger)); }

  void onLinger(error_code ec, std::size_t) {
    if (ec) return closeNow();
    linger();
  }

  void closeNow() {
    // A departed session stays registered until its fetch ends.
    if (socketClosed(phase_.phase())) return;
    closeStream(stream_);
    bodyCharge_.giveBack();
    phase_.moveTo(SessionPhase::closed);
  }

  Stream stream_;
  SessionParts parts_;
  RegisteredPhase phase_{parts_.Registry, *this};
  RequestReader<Stream> reader_{stream_, parts_.Budget};
  std::unique_ptr<RequestDecoder> decoder_;
  BodyCharge bodyCharge_{parts_.Budget};
  RequestExchange exchange_;
  AnswerWriter<Stream> writer_{stream_, parts_.Budget, parts_.Deadlines};
  AbandonSignal abandoned_;  // the fetch's, while the request is handled
  SessionRegistry::Clock::time_point fetchStarted_;
  SessionObservation observation_{parts_.Observer};
  // A read is outstanding while the request is handled (handling, answerReady).
  bool readAheadPending_ = false;
  // The server stops: the next answer says "Connection: close" and ends it.
  bool closeAfterAnswer_ = false;
};

// Starts serving stream; see startSession.
template <typename Stream>
void startSessionOn(Stream stream, SessionParts parts) {
  std::make_shared<BasicSession<Stream>>(std::move(stream), parts)->start();
}

}  // namespace lumaro

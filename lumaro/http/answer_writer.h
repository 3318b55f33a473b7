// The writing side of one client connection: the answer it holds and how
// that answer goes on the wire.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <string>
#include <utility>

#include "lumaro/answer.h"
#include "lumaro/http/answer_head.h"
#include "lumaro/http/send_pace.h"
#include "lumaro/http/session_parts.h"
#include "lumaro/http/session_stream.h"
#include "lumaro/limits.h"

namespace lumaro {

// Holds a connection's answer from the moment it is ready until it has been
// written, and writes it: head and body in one gather write, the body
// straight from the buffer the download filled.
template <typename Stream>
class AnswerWriter {
 public:
  using error_code = boost::beast::error_code;

  AnswerWriter(Stream& stream, MemoryBudget& budget, const ClientDeadlines& deadlines)
      : stream_(stream),
        budget_(budget),
        sendStall_(deadlines.SendStall),
        pace_(deadlines.SlowAnswerFloor, deadlines.SlowAnswerWindow) {}

  void hold(Answer answer) { answer_ = std::move(answer); }
  Answer& answer() { return answer_; }

  // Writes the answer held, for a request of version, saying keepAlive; a
  // HEAD request's (headOnly) without its body. done(ec, sent) follows.
  // An answer that leaves in one write needs no deadline; once the client
  // falls behind, each write that moves bytes gives it deadlines.SendStall
  // more.
  template <typename Done>
  void write(unsigned version, bool keepAlive, bool headOnly, Done done) {
    head_ = cleanAndHead(answer_, version, keepAlive);
    std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head_),
                                                     boost::asio::buffer(answer_.Body)};
    if (headOnly) buffers[1] = boost::asio::const_buffer();
    clearDeadline(stream_);
    const std::size_t total = boost::asio::buffer_size(buffers);
    pace_.start(SendPace::Clock::now());
    boost::asio::async_write(
        stream_, buffers,
        [this, total](error_code ec, std::size_t sent) -> std::size_t {
          if (ec || sent == total) return 0;
          if (sent > 0) setDeadline(stream_, sendStall_);
          if (sent > 0 && tooSlowForWaitingWork(sent)) return 0;
          return limits::answerWriteStep;
        },
        std::move(done));
  }

  // Sends "100 Continue": done(ec).
  template <typename Done>
  void writeContinue(Done done) {
    namespace http = boost::beast::http;
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    clearDeadline(stream_);
    http::async_write(stream_, *interim,
                      [done = std::move(done), interim](error_code ec, std::size_t) { done(ec); });
  }

  // Whether the write just done was cut as too slow (asked once).
  bool takeCut() { return std::exchange(cutSlow_, false); }

  // A kept-alive connection must not hold its last answer, a large relay
  // say, while it waits.
  void release() {
    answer_ = Answer();
    head_ = std::string();
  }

 private:
  // An answer that holds a large charge and leaves slower than the floor is
  // cut once large work waits for memory: its client would keep the charge
  // for hours (600 MiB at 51 KiB/s), and the work behind it waits as long.
  bool tooSlowForWaitingWork(std::size_t sent) {
    const auto now = SendPace::Clock::now();
    pace_.moved(now, sent);
    cutSlow_ = pace_.tooSlow(now) && answer_.Charge && budget_.largeWorkWaits() &&
               !budget_.isSmallWork(answer_.Charge->bytes());
    return cutSlow_;
  }

  Stream& stream_;
  MemoryBudget& budget_;
  std::chrono::milliseconds sendStall_;
  Answer answer_;
  std::string head_;  // the wire form of answer_'s status and headers
  SendPace pace_;
  bool cutSlow_ = false;  // the answer was cut as too slow for the work that waits
};

}  // namespace lumaro

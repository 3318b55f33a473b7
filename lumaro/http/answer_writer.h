// The writing side of one client connection: the answer it holds and how
// that answer goes on the wire.
#pragma once

#include <algorithm>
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
#include "lumaro/write_what_fits.h"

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
  // What the socket takes at once leaves at once, without a completion to
  // wait for: an answer taken whole (most are) calls done before this
  // returns, while writingAtOnce() says so. The rest waits for the socket;
  // once the client falls behind, each write that moves bytes gives it
  // deadlines.SendStall more.
  template <typename Done>
  void write(unsigned version, bool keepAlive, bool headOnly, Done done) {
    head_ = cleanAndHead(answer_, version, keepAlive);
    Buffers buffers{boost::asio::buffer(head_), boost::asio::buffer(answer_.Body)};
    if (headOnly) buffers[1] = boost::asio::const_buffer();
    clearDeadline(stream_);
    const std::size_t total = boost::asio::buffer_size(buffers);
    error_code ec;
    const std::size_t already = writeAtOnce(buffers, ec);
    if (ec || already == total) {
      writingAtOnce_ = true;
      done(ec, already);
      writingAtOnce_ = false;
      return;
    }
    pace_.start(SendPace::Clock::now());
    if (already > 0) setDeadline(stream_, sendStall_);
    boost::asio::async_write(
        stream_, skipSent(buffers, already),
        [this, total, already](error_code failed, std::size_t sent) -> std::size_t {
          const std::size_t moved = already + sent;
          if (failed || moved == total) return 0;
          if (moved > 0) setDeadline(stream_, sendStall_);
          if (moved > 0 && tooSlowForWaitingWork(moved)) return 0;
          return limits::answerWriteStep;
        },
        [done = std::move(done), already](error_code failed, std::size_t sent) mutable {
          done(failed, already + sent);
        });
  }

  // Inside write, calling done for an answer the socket took whole: what
  // done goes on to must not begin another request's work there, which may
  // be inside the completion of the fetch that made this answer.
  bool writingAtOnce() const { return writingAtOnce_; }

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
  using Buffers = std::array<boost::asio::const_buffer, 2>;

  // Hands a TCP socket what it takes now, without waiting; ec is a failure
  // of the socket, not a full one.
  std::size_t writeAtOnce(const Buffers& buffers, error_code& ec) {
    if constexpr (overTcp<Stream>) {
      return writeWhatFits(stream_.socket(), buffers, ec);
    } else {
      return 0;
    }
  }

  // buffers without their first sent bytes.
  static Buffers skipSent(Buffers buffers, std::size_t sent) {
    const std::size_t fromHead = std::min(sent, buffers[0].size());
    buffers[0] += fromHead;
    buffers[1] += sent - fromHead;
    return buffers;
  }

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
  bool writingAtOnce_ = false;
};

}  // namespace lumaro

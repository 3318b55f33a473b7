// The reading side of one client connection: its read buffer, the parser of
// the request it holds, and the slice its body lands in.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lumaro/http/body_slice.h"
#include "lumaro/http/charged_allocator.h"
#include "lumaro/http/request_parser.h"
#include "lumaro/http/session_stream.h"
#include "lumaro/limits.h"
#include "lumaro/memory_budget.h"

namespace lumaro {

// Reads requests from stream, one at a time, for BasicSession. Every read
// takes bytes already in the buffer first (read ahead, or pipelined), so a
// request that is whole there is parsed without another turn of the
// io_context. Handlers are called with what the read brought; one that
// finds its bytes in the buffer is called before the read returns.
template <typename Stream>
class RequestReader {
 public:
  using error_code = boost::beast::error_code;

  RequestReader(Stream& stream, MemoryBudget& budget)
      : stream_(stream), buffer_(limits::maxHeaderBytes + limits::readBeyondHeadBytes,
                                 ChargedAllocator<char>(budget, bufferRefused_)) {}

  // A new parser for the next request.
  void beginRequest() {
    parser_.emplace();
    parser_->header_limit(limits::maxHeaderBytes);
    parser_->body_limit(boost::none);
    bodySeen_ = 0;
  }

  RequestParser& parser() { return *parser_; }
  bool bodyComplete() const { return parser_->is_done(); }
  bool hasBuffered() const { return buffer_.size() > 0; }
  // The budget had no room for the buffer to grow.
  bool bufferRefused() const { return bufferRefused_; }
  // Body bytes read so far of this request.
  std::uint64_t bodySeen() const { return bodySeen_; }
  // The got bytes that the last slice brought.
  std::string_view slice(std::size_t got) const { return {chunk_->data(), got}; }

  // An idle connection holds neither a body slice nor a large buffer.
  void settleIdle() {
    chunk_.reset();
    if (buffer_.capacity() > limits::firstReadBytes) buffer_.shrink_to_fit();
  }
  // A large head's buffer, and its charge, need not last while the request
  // is handled.
  void settleAfterHead() {
    if (buffer_.capacity() > limits::readBufferAllowance) buffer_.shrink_to_fit();
  }

  // Waits for the first bytes of a request: done(ec). The wait has no
  // deadline of the stream's (the shard's IdleSweep bounds it), so over TCP
  // it reads the socket itself, without the stream's layer around the read.
  template <typename Done>
  void readFirstBytes(Done done) {
    auto read = [this, done = std::move(done)](error_code ec, std::size_t got) {
      buffer_.commit(got);
      done(ec);
    };
    if constexpr (overTcp<Stream>) {
      stream_.socket().async_read_some(buffer_.prepare(limits::firstReadBytes), std::move(read));
    } else {
      stream_.async_read_some(buffer_.prepare(limits::firstReadBytes), std::move(read));
    }
  }

  // Parses what the buffer holds; true when that decides the head (whole,
  // or an error in ec).
  bool headFromBuffer(error_code& ec) {
    return parseBuffered(ec) && (ec || parser_->is_header_done());
  }

  // Reads until the head is whole: done(ec, bytes).
  template <typename Done>
  void readHead(Done done) {
    boost::beast::http::async_read_header(stream_, buffer_, *parser_, std::move(done));
  }

  // Reads the next slice of the body, at most room bytes: done(ec, got)
  // with the count of body bytes that arrived; a need for more is no error.
  // Body bytes already in the buffer are taken at once, before this returns;
  // a read waits at most stall for bytes.
  template <typename Done>
  void readSlice(std::size_t room, std::chrono::milliseconds stall, Done done) {
    if (readSliceBuffered(room, done)) return;
    setDeadline(stream_, stall);
    // read_some, not read: a slow client's first bytes must reach the decoder
    // without waiting for the slice to fill.
    boost::beast::http::async_read_some(
        stream_, buffer_, *parser_, [this, done = std::move(done)](error_code ec, std::size_t) {
          if (ec == boost::beast::http::error::need_buffer) ec = {};
          const std::size_t got = size_ - parser_->sliceLeft();
          bodySeen_ += got;
          done(ec, got);
        });
  }

  // Room is left to read ahead while a request is handled.
  bool readAheadRoom() const { return buffer_.size() < limits::maxReadAheadBytes; }

  // Reads what the client sends while its request is handled, up to
  // limits::maxReadAheadBytes in the buffer: done(ec).
  template <typename Done>
  void readAhead(Done done) {
    stream_.async_read_some(buffer_.prepare(limits::maxReadAheadBytes - buffer_.size()),
                            [this, done = std::move(done)](error_code ec, std::size_t got) {
                              buffer_.commit(got);
                              done(ec);
                            });
  }

  // Reads and drops what a closing connection's client still sends:
  // done(ec, bytes).
  template <typename Done>
  void lingerRead(Done done) {
    if (!chunk_) chunk_ = takeBodySlice();
    stream_.async_read_some(boost::asio::buffer(*chunk_), std::move(done));
  }

 private:
  // Points the parser's body at a slice of at most room bytes and fills it
  // from the buffer; true, and done called, when that brought anything.
  template <typename Done>
  bool readSliceBuffered(std::size_t room, Done& done) {
    if (!chunk_) chunk_ = takeBodySlice();
    size_ = std::min(chunk_->size(), room);
    parser_->slice(chunk_->data(), size_);
    error_code parsed;
    if (!parseBuffered(parsed)) return false;
    const std::size_t got = size_ - parser_->sliceLeft();
    if (got == 0 && !parsed && !parser_->is_done()) return false;
    bodySeen_ += got;
    done(parsed, got);
    return true;
  }

  // Hands the parser what the buffer holds, as Beast's reads do before they
  // read; false when it is empty. ec is the parser's error, if any; "need
  // more" and "need buffer" are none.
  bool parseBuffered(error_code& ec) {
    if (buffer_.size() == 0) return false;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == boost::beast::http::error::need_more ||
        ec == boost::beast::http::error::need_buffer) {
      ec = {};
    }
    return true;
  }

  Stream& stream_;
  bool bufferRefused_ = false;
  // What was read and not parsed yet: at most a whole head and one read
  // beyond it. The parser bounds heads by themselves, but not the trailer
  // fields of a chunked body, which it takes only once they are complete.
  // Large blocks of it are charged to the memory budget (ChargedAllocator).
  boost::beast::basic_flat_buffer<ChargedAllocator<char>> buffer_;
  std::optional<RequestParser> parser_;
  // Where body slices land; only while a body is read or the connection
  // lingers, so that idle connections do not hold it.
  BodySlice chunk_;
  std::size_t size_ = 0;  // of the slice being read
  std::uint64_t bodySeen_ = 0;
};

}  // namespace lumaro

// Reads an upstream's answers on a plain HTTP/1.1 connection with Beast's
// parser, reporting each line and piece to the transfer's record.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <memory>
#include <optional>
#include <string>

#include "lumaro/fetch/hop_completion.h"
#include "lumaro/fetch/transfer_record.h"

namespace lumaro {

// What reading the bytes at hand led to.
enum class AnswerRead {
  needMore,  // the answer goes on: read more from the connection
  paused,    // the body waits for memory: read nothing until resume
  complete,  // the final answer was read whole, as its framing says
  stopped,   // the record wants no more of it (a redirect, a failure, a bound)
  broken,    // the bytes are no HTTP answer, or break its framing: fault()
};

// Feeds what arrives on one hop to a TransferRecord in the order it expects
// (head lines, end of head, body pieces, trailers). Interim (1xx) answers
// are read and skipped on the same hop. The head is bounded as on curl's
// path: Beast's own limit is limits::maxResponseHeadBytes, and the record's
// HeaderAllowance counts each line as libcurl's would be counted.
//
// Invariant: the buffer holds exactly the bytes not yet taken by the
// parser; a body piece that had to wait stays in it and is offered again
// on the next read, as DownloadBody expects.
class PlainResponseReader {
 public:
  explicit PlainResponseReader(TransferRecord& record);
  ~PlainResponseReader();
  PlainResponseReader(const PlainResponseReader&) = delete;
  PlainResponseReader& operator=(const PlainResponseReader&) = delete;

  // Parses what buffer holds, consuming what the parser took.
  AnswerRead read(boost::beast::flat_buffer& buffer);
  // The connection ended cleanly: a body framed by the end completes, any
  // other answer broke off.
  AnswerRead atEnd();
  // Why the answer is broken, as a fault of the hop.
  TransportFault fault() const;
  // After complete: the connection may carry another request (the answer
  // said keep-alive and nothing beyond it arrived).
  bool reusable(const boost::beast::flat_buffer& buffer) const;
  // The parser refused the bytes of a head (not a bound, not a connection's
  // end) before any body began.
  bool refusedHead() const;
  // Any byte of an answer arrived.
  bool heardAnything() const { return heard_; }

 private:
  class Parser;
  AnswerRead afterPut(boost::system::error_code ec);
  // The head or the trailers passed their bound.
  AnswerRead refuse();

  TransferRecord& record_;
  std::unique_ptr<Parser> parser_;
  boost::system::error_code error_;
  bool heard_ = false;
};

}  // namespace lumaro

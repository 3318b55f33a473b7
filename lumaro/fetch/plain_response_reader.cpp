// Reads an upstream's answers on a plain HTTP/1.1 connection with Beast's
// parser, reporting each line and piece to the transfer's record.
#include "lumaro/fetch/plain_response_reader.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <string>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// What a parser callback tells put() when the record wants no more.
const error_code stopHere = boost::asio::error::operation_aborted;

void appendNumber(std::string& out, int value) {
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

// Beast's parser for one answer, whose callbacks are the record's calls.
// The status line and the blank line are handed over in the form libcurl
// would give them, the fields as Beast split them, counted as their lines,
// so that the record counts and reads both clients' heads alike.
class PlainResponseReader::Parser final : public http::basic_parser<false> {
 public:
  explicit Parser(TransferRecord& record) : record_(record) {
    header_limit(static_cast<std::uint32_t>(limits::maxResponseHeadBytes));
    body_limit(boost::none);  // DownloadBody bounds the body
  }

  bool interim() const { return status_ / 100 == 1; }
  bool stopped = false;  // the record said stop
  bool paused = false;   // the record's body waits for memory

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_version;  // never called for a response parser
  }

  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        error_code& ec) override {
    status_ = code;
    // The line as it came ("HTTP/1.1 200 OK"), written into the one string
    // kept for the head's lines.
    line_.assign("HTTP/");
    appendNumber(line_, version / 10);
    line_ += '.';
    appendNumber(line_, version % 10);
    line_ += ' ';
    appendNumber(line_, code);
    line_ += ' ';
    line_.append(reason.data(), reason.size());
    line_ += "\r\n";
    headLine(ec);
  }

  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    const std::string_view fieldName(name.data(), name.size());
    const std::string_view fieldValue(value.data(), value.size());
    if (is_header_done()) {
      if (!record_.trailerLine(fieldLineBytes(fieldName, fieldValue))) halt(ec);
      return;
    }
    if (record_.headField(fieldName, fieldValue) == HeadLine::stop) halt(ec);
  }

  void on_header_impl(error_code& ec) override {
    line_ = "\r\n";
    if (!headLine(ec)) return;
    std::optional<std::uint64_t> length;
    if (boost::optional<std::uint64_t> declared = content_length()) length = *declared;
    if (!record_.headComplete(status_, length)) halt(ec);
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return take(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  // Hands line_ to the record; false when it said stop (or the head ended
  // where the record did not expect it).
  bool headLine(error_code& ec) {
    switch (record_.headLine(line_)) {
      case HeadLine::more:
      case HeadLine::ended:
        return true;
      case HeadLine::stop:
        break;
    }
    return halt(ec);
  }

  std::size_t take(boost::beast::string_view body, error_code& ec) {
    const std::size_t piece = std::min(body.size(), limits::bodyPieceBytes);
    switch (record_.bodyBytes(std::string_view(body.data(), piece))) {
      case DownloadBody::Next::more:
        return piece;
      case DownloadBody::Next::pause:
        // Nothing taken: the same bytes are offered again after resume.
        paused = true;
        return 0;
      case DownloadBody::Next::fail:
        break;
    }
    halt(ec);
    return 0;
  }

  bool halt(error_code& ec) {
    stopped = true;
    ec = stopHere;
    return false;
  }

  TransferRecord& record_;
  int status_ = 0;
  std::string line_;
};

PlainResponseReader::PlainResponseReader(TransferRecord& record) : record_(record) {
  parser_ = std::make_unique<Parser>(record_);
}

PlainResponseReader::~PlainResponseReader() = default;

AnswerRead PlainResponseReader::read(boost::beast::flat_buffer& buffer) {
  for (;;) {
    if (buffer.size() == 0) return parser_->is_done() ? AnswerRead::complete : AnswerRead::needMore;
    heard_ = true;
    parser_->paused = false;
    error_code ec;
    const std::size_t used = parser_->put(buffer.data(), ec);
    buffer.consume(used);
    const AnswerRead next = afterPut(ec);
    if (next != AnswerRead::needMore) return next;
    if (ec == http::error::need_more && buffer.size() > limits::maxResponseHeadBytes) {
      // What waits unparsed is a head, a chunk's line or the trailers, which
      // Beast holds whole before it reads them, and bounds only for a head.
      return refuse();
    }
    if (ec == http::error::need_more || (used == 0 && !parser_->is_done())) return next;
  }
}

// Where one put() left the answer; needMore also when the parser may go on
// with what the buffer still holds.
AnswerRead PlainResponseReader::afterPut(error_code ec) {
  if (parser_->stopped) return AnswerRead::stopped;
  if (parser_->paused) return AnswerRead::paused;
  // Beast holds a head whole before it reads it; past its bound that is
  // the record's own refusal.
  if (ec == http::error::header_limit) return refuse();
  if (ec && ec != http::error::need_more) {
    error_ = ec;
    return AnswerRead::broken;
  }
  if (!parser_->is_done()) return AnswerRead::needMore;
  if (!parser_->interim()) return AnswerRead::complete;
  parser_ = std::make_unique<Parser>(record_);  // the final answer follows on the same connection
  return AnswerRead::needMore;
}

AnswerRead PlainResponseReader::refuse() {
  if (record_.step == HopStep::body) {
    record_.refuseTrailers();
  } else {
    record_.refuseHead();
  }
  return AnswerRead::stopped;
}

AnswerRead PlainResponseReader::atEnd() {
  if (parser_->is_done() && !parser_->interim()) return AnswerRead::complete;
  error_code ec;
  parser_->put_eof(ec);
  if (!ec) return afterPut(ec) == AnswerRead::complete ? AnswerRead::complete : AnswerRead::broken;
  error_ = ec;
  return AnswerRead::broken;
}

TransportFault PlainResponseReader::fault() const {
  const bool inBody = record_.step == HopStep::body;
  const std::string what = error_ ? error_.message() : std::string("connection closed");
  if (inBody) return TransportFault{Error("the body broke off: " + what), Cause::closedEarly};
  return TransportFault{Error("weird server reply: " + what), Cause::badAnswer};
}

bool PlainResponseReader::refusedHead() const {
  // A head cut off by the connection's end does not: libcurl would read no
  // more of it, and the request is not sent again once answered in part.
  return error_ && error_ != http::error::partial_message && error_ != http::error::end_of_stream &&
         record_.step == HopStep::interim;
}

bool PlainResponseReader::reusable(const boost::beast::flat_buffer& buffer) const {
  return parser_->is_done() && !parser_->interim() && parser_->keep_alive() && buffer.size() == 0;
}

}  // namespace lumaro

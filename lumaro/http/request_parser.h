// The parser of client requests: Beast's, with one failure made an answer.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <stdexcept>

#include "lumaro/http/head_verdict.h"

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

// What judgeHead weighs, read from a parser whose head is done. The views
// point into the parser's head and live as long as it does.
inline HeadFacts headFactsOf(const RequestParser& parser) {
  namespace http = boost::beast::http;
  const auto& request = parser.get();
  HeadFacts facts;
  facts.Version = request.version();
  facts.Method = request.method();
  facts.KeepAlive = request.keep_alive();
  facts.HasHost = request.count(http::field::host) != 0;
  facts.HasTransferEncoding = request.count(http::field::transfer_encoding) != 0;
  facts.Chunked = parser.chunked();
  facts.BodyComplete = parser.is_done();
  facts.ContentLength = request[http::field::content_length];
  facts.Expect = request[http::field::expect];
  facts.Target = request.target();
  return facts;
}

}  // namespace lumaro

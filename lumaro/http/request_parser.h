// The parser of client requests: Beast's, keeping of the head only what the
// session decides on, and putting the body into slices it is given.
#pragma once

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstring>
#include <string>

#include "lumaro/http/head_verdict.h"
#include "lumaro/limits.h"

namespace lumaro {

// Beast's request parser with a head of its own: the facts judgeHead weighs,
// not a store of every field (which costs an allocation for each). A field
// of limits::maxRequestFieldBytes or more fails the read as a head too large,
// to be answered like any other, as it was when Beast's field store, which
// keeps 16-bit offsets, held the fields.
//
// The body goes where slice() points, as Beast's buffer_body takes it: a
// slice that is full (or none) makes the parser say need_buffer.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using verb = boost::beast::http::verb;

  // The next body bytes go to data, at most size of them.
  void slice(char* data, std::size_t size) {
    slice_ = data;
    sliceLeft_ = size;
  }
  // Room left in the slice.
  std::size_t sliceLeft() const { return sliceLeft_; }

  // What judgeHead weighs, once the head is done. The views point into this
  // parser and live as long as it does.
  HeadFacts facts() const {
    HeadFacts facts;
    facts.Version = version_;
    facts.Method = method_;
    facts.KeepAlive = keep_alive();
    facts.HasHost = hasHost_;
    facts.HasTransferEncoding = hasTransferEncoding_;
    facts.Chunked = chunked();
    facts.BodyComplete = is_done();
    facts.ContentLength = contentLength_;
    facts.Expect = expect_;
    facts.Target = target_;
    return facts;
  }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;

  void on_request_impl(verb method, string_view, string_view target, int version,
                       error_code&) override {
    method_ = method;
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = boost::beast::http::error::bad_version;  // never called for a request parser
  }

  void on_field_impl(field name, string_view nameText, string_view value,
                     error_code& ec) override {
    if (nameText.size() >= limits::maxRequestFieldBytes ||
        value.size() >= limits::maxRequestFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    // The first Expect, as a field store's lookup gives it. Beast itself
    // refuses a Content-Length that is empty or disagrees with another, so
    // any one of them is the one.
    switch (name) {
      case field::host:
        hasHost_ = true;
        break;
      case field::transfer_encoding:
        hasTransferEncoding_ = true;
        break;
      case field::content_length:
        contentLength_.assign(value.data(), value.size());
        break;
      case field::expect:
        if (!sawExpect_) expect_.assign(value.data(), value.size());
        sawExpect_ = true;
        break;
      default:
        break;
    }
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    const std::size_t taken = slice_ ? std::min(body.size(), sliceLeft_) : 0;
    if (taken > 0) std::memcpy(slice_, body.data(), taken);
    slice_ += taken;
    sliceLeft_ -= taken;
    if (taken < body.size()) ec = boost::beast::http::error::need_buffer;
    return taken;
  }

  verb method_ = verb::unknown;
  unsigned version_ = 11;
  std::string target_;
  bool hasHost_ = false;
  bool hasTransferEncoding_ = false;
  bool sawExpect_ = false;
  std::string contentLength_;
  std::string expect_;
  char* slice_ = nullptr;
  std::size_t sliceLeft_ = 0;
};

}  // namespace lumaro

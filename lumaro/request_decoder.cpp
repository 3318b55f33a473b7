// Streaming decoder of the client's request body into a Request.
#include "lumaro/request_decoder.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <cstdint>
#include <exception>

#include "lumaro/json_string_menders.h"
#include "lumaro/limits.h"

namespace lumaro {
namespace {

namespace json = boost::json;

bool isImgKey(std::string_view key) {
  if (key.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(key[0]) == 'i' && lower(key[1]) == 'm' && lower(key[2]) == 'g';
}

// Receives the parser's events and applies only those that shape a Request.
class RequestHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  Request request;
  std::string failure;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code& ec) {
    if (!acceptComposite("array", ec)) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_object_begin(json::error_code& ec) {
    if (depth_ > 0 && !acceptComposite("object", ec)) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    appendKey(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    appendKey(s);
    if (depth_ == 1) imgMember_ = !keyTooLong_ && isImgKey(key_);
    key_.clear();
    keyTooLong_ = false;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!acceptScalar("string", true, ec)) return false;
    if (isImgValue()) utf8_.write(std::string_view(s.data(), s.size()), pending_);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (!acceptScalar("string", true, ec)) return false;
    if (isImgValue()) {
      utf8_.write(std::string_view(s.data(), s.size()), pending_);
      utf8_.finish(pending_);
      request.Img = std::move(pending_);
      pending_.clear();
    }
    return true;
  }

  bool on_number_part(json::string_view, json::error_code& ec) {
    return acceptScalar("number", false, ec);
  }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) {
    return acceptScalar("number", false, ec);
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
    return acceptScalar("number", false, ec);
  }
  bool on_double(double, json::string_view, json::error_code& ec) {
    return acceptScalar("number", false, ec);
  }
  bool on_bool(bool, json::error_code& ec) { return acceptScalar("boolean", false, ec); }
  bool on_null(json::error_code&) { return true; }  // null is welcome wherever it stands

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool isImgValue() const { return depth_ == 1 && imgMember_; }

  bool reject(std::string what, json::error_code& ec) {
    failure = std::move(what);
    ec = json::error::syntax;
    return false;
  }

  // A scalar is fine anywhere except as the whole document or, unless it is a
  // string, as the value of the img member.
  bool acceptScalar(const char* kind, bool isString, json::error_code& ec) {
    if (depth_ == 0) return reject(std::string("top-level value is a ") + kind, ec);
    if (isImgValue() && !isString) return reject(std::string("img member is a ") + kind, ec);
    return true;
  }

  bool acceptComposite(const char* kind, json::error_code& ec) {
    if (depth_ == 0) return reject(std::string("top-level value is an ") + kind, ec);
    if (isImgValue()) return reject(std::string("img member is an ") + kind, ec);
    return true;
  }

  void appendKey(json::string_view s) {
    // Only a three-byte key can be "img"; longer ones need not be kept.
    if (keyTooLong_ || key_.size() + s.size() > 3) {
      keyTooLong_ = true;
      return;
    }
    key_.append(s.data(), s.size());
  }

  std::size_t depth_ = 0;
  bool imgMember_ = false;
  std::string key_;
  bool keyTooLong_ = false;
  std::string pending_;
  // The parser hands the bytes of a string on unchecked, and an escape's
  // bytes always form whole sequences, so mending what it hands on repairs
  // exactly the raw bytes of the body.
  Utf8Mender utf8_;
};

json::parse_options parserOptions() {
  json::parse_options options;
  options.max_depth = limits::maxJsonNesting;
  // Text in skipped members is not ours to police; the img value is mended
  // to UTF-8 by the handler.
  options.allow_invalid_utf8 = true;
  return options;
}

}  // namespace

struct RequestDecoder::Impl {
  json::basic_parser<RequestHandler> parser{parserOptions()};
  SurrogateMender mender;
  std::string mended;
  // Body bytes received, and bytes the parser has taken, so far. The mended
  // text keeps the body's byte positions, so the two count alike.
  std::size_t received = 0;
  std::size_t parsed = 0;
  std::optional<Error> error;
  bool complete = false;

  void noteError(const json::error_code& ec) {
    const std::string& why = parser.handler().failure;
    error = Error("invalid request body: " + (why.empty() ? ec.message() : why));
  }
};

RequestDecoder::RequestDecoder() : impl_(std::make_unique<Impl>()) {}
RequestDecoder::~RequestDecoder() = default;

std::size_t RequestDecoder::write(std::string_view piece) {
  if (done()) return 0;
  json::error_code ec;
  const std::size_t receivedBefore = impl_->received;
  impl_->received += piece.size();
  std::string& mended = impl_->mended;
  mended.clear();
  try {
    impl_->mender.write(piece, mended);
    impl_->parsed += impl_->parser.write_some(true, mended.data(), mended.size(), ec);
  } catch (const std::exception& e) {
    // Only memory can run out here; the body is then refused like bad JSON.
    impl_->error = Error(std::string("invalid request body: ") + e.what());
    return 0;
  }
  if (ec) {
    impl_->noteError(ec);
  } else if (impl_->parser.done()) {
    impl_->complete = true;
  }
  if (!done()) return piece.size();  // held-back bytes count as taken
  return impl_->parsed > receivedBefore ? impl_->parsed - receivedBefore : 0;
}

void RequestDecoder::finish() {
  if (done()) return;
  json::error_code ec;
  std::string& rest = impl_->mended;
  rest.clear();
  impl_->mender.finish(rest);
  try {
    impl_->parser.write_some(false, rest.data(), rest.size(), ec);
  } catch (const std::exception& e) {
    impl_->error = Error(std::string("invalid request body: ") + e.what());
    return;
  }
  if (ec) {
    impl_->noteError(ec);
  } else {
    impl_->complete = true;
  }
}

bool RequestDecoder::done() const { return impl_->complete || impl_->error.has_value(); }

Result<Request> RequestDecoder::result() const {
  if (impl_->error) return *impl_->error;
  if (!impl_->complete) return Error("invalid request body: incomplete");
  return impl_->parser.handler().request;
}

Result<Request> decodeRequest(std::string_view body) {
  RequestDecoder decoder;
  decoder.write(body);
  decoder.finish();
  return decoder.result();
}

}  // namespace lumaro

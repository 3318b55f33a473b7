// Streaming decoder of the client's request body into a Request.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lumaro/result.h"

namespace lumaro {

// The decoded request body.
struct Request {
  std::string Img;  // the URL of the image to download
};

// Decodes the first JSON value of a body that arrives in pieces. The value
// must be an object or null; a member named "img" (ASCII case ignored) whose
// value is a string fills Img, the last occurrence winning, and null leaves
// it unchanged. Img is always UTF-8: bytes of the string that are not, and
// \u escapes of unpaired surrogates, decode to U+FFFD (the menders of
// json_string_menders.h); other members may hold any bytes. Bytes after the
// first value are never examined, so the caller can stop reading the body
// as soon as done() is true.
class RequestDecoder {
 public:
  RequestDecoder();
  ~RequestDecoder();
  RequestDecoder(const RequestDecoder&) = delete;
  RequestDecoder& operator=(const RequestDecoder&) = delete;

  // Feeds the next piece of the body. Returns how many bytes were consumed;
  // fewer than given once the first value is complete or decoding failed.
  std::size_t write(std::string_view piece);

  // Signals the end of the body; a value still incomplete then fails.
  void finish();

  // True once the first value is complete or decoding has failed.
  bool done() const;

  // The request, or an error when the body does not decode. Meaningful once
  // done() is true.
  Result<Request> result() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a whole body at once.
Result<Request> decodeRequest(std::string_view body);

}  // namespace lumaro

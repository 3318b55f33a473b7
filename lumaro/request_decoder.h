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

// Rewrites, in a JSON text that arrives in pieces, every \u escape of an
// unpaired UTF-16 surrogate (a high one not followed at once by a low one, a
// low one without a high one before it) into \ufffd, so that it decodes to
// U+FFFD, the replacement character, instead of failing the body. The output
// is as long as the input, byte for byte in step with it, except that the
// end of a piece that cannot be judged yet (at most one escape and the start
// of the next) is held back until the next write or finish.
class SurrogateMender {
 public:
  // Appends the mended form of piece to out.
  void write(std::string_view piece, std::string& out);
  // Appends what is still held back, as it came.
  void finish(std::string& out);

 private:
  enum class State { outside, inString, afterBackslash, inUnicode };
  void take(char c, std::string& out);
  void endEscape(std::string& out);
  void releaseHigh(std::string& out);

  State state_ = State::outside;
  std::string escape_;    // the escape being read, from its backslash
  std::string heldHigh_;  // a complete high-surrogate escape awaiting its partner
};

// Replaces, in UTF-8 text that arrives in pieces, every byte that is not
// part of a well-formed sequence by U+FFFD, one U+FFFD per byte, as Go's
// encoding/json does (the decoder whose request rules the service follows):
// C3 28 gives U+FFFD "(", E2 82 cut short two U+FFFD, an overlong C0 AF two,
// a surrogate ED A0 80 three, F5 to FF one each. The count is the number of
// bytes the client sent, so a URL made of them has one escape per byte
// whatever decoder a peer uses. Well-formed text passes unchanged.
class Utf8Mender {
 public:
  // Appends the mended form of piece to out; a sequence still open at its end
  // is held back for the next write.
  void write(std::string_view piece, std::string& out);
  // Ends the text: each byte of a sequence still open becomes one U+FFFD.
  void finish(std::string& out);

 private:
  void take(unsigned char byte, std::string& out);
  void replaceHeld(std::string& out);
  void reset();

  std::string held_;            // the open sequence's bytes so far
  unsigned needed_ = 0;         // continuation bytes it still needs
  unsigned char lower_ = 0x80;  // the range the next continuation byte must be in
  unsigned char upper_ = 0xbf;
};

// Decodes the first JSON value of a body that arrives in pieces. The value
// must be an object or null; a member named "img" (ASCII case ignored) whose
// value is a string fills Img, the last occurrence winning, and null leaves
// it unchanged. Img is always UTF-8: bytes of the string that are not, and
// \u escapes of unpaired surrogates, decode to U+FFFD (Utf8Mender,
// SurrogateMender); other members may hold any bytes. Bytes after the first
// value are never examined, so the caller can stop reading the body as soon
// as done() is true.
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

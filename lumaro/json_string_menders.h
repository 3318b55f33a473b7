// The request decoder's two menders of JSON text that arrives in pieces:
// what in a string would fail the body or leave Img other than UTF-8
// becomes U+FFFD instead, as Go's encoding/json gives it.
#pragma once

#include <string>
#include <string_view>

namespace lumaro {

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
  // Where the last byte taken left the text. escape_ is empty except in
  // afterBackslash (the backslash alone) and inUnicode ("\u" and fewer than
  // four hex digits); heldHigh_ holds one escape at most, and none in
  // outside, since whatever ends a string releases it first.
  enum class State {
    outside,         // between strings, where no escape can stand
    inString,        // inside a string, no escape open
    afterBackslash,  // a backslash taken, its escape's letter not yet
    inUnicode,       // "\u" and its hex digits so far taken
  };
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

  // held_ is empty exactly when needed_ is 0; together they are at most the
  // four bytes of the longest sequence. lower_ and upper_ are 80 and BF
  // except right after a start byte that narrows them (E0, ED, F0, F4).
  std::string held_;            // the open sequence's bytes so far
  unsigned needed_ = 0;         // continuation bytes it still needs
  unsigned char lower_ = 0x80;  // the range the next continuation byte must be in
  unsigned char upper_ = 0xbf;
};

}  // namespace lumaro

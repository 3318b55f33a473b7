// Menders of the text of JSON strings that arrive in pieces.
#include "lumaro/json_string_menders.h"

#include <algorithm>

#include "lumaro/hex_digit.h"

namespace lumaro {
namespace {

// The code unit of a complete "\uXXXX" escape.
unsigned codeUnit(std::string_view escape) {
  unsigned unit = 0;
  for (char c : escape.substr(2)) unit = unit * 16 + static_cast<unsigned>(hexValue(c));
  return unit;
}

bool isHighSurrogate(unsigned unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

constexpr std::string_view replacementEscape = "\\ufffd";
constexpr std::string_view replacementCharacter = "\xef\xbf\xbd";

}  // namespace

void SurrogateMender::write(std::string_view piece, std::string& out) {
  std::size_t at = 0;
  while (at < piece.size()) {
    if (heldHigh_.empty() && (state_ == State::outside || state_ == State::inString)) {
      // Nothing is open: the bytes up to the next backslash pass as they
      // are, and only their quotes move the state. Nearly every body is one
      // such run, taken at once rather than a byte at a time.
      const std::size_t backslash = std::min(piece.find('\\', at), piece.size());
      const std::string_view plain = piece.substr(at, backslash - at);
      if (std::count(plain.begin(), plain.end(), '"') % 2 == 1) {
        state_ = state_ == State::outside ? State::inString : State::outside;
      }
      out += plain;
      at = backslash;
      if (at == piece.size()) return;
    }
    take(piece[at++], out);
  }
}

void SurrogateMender::finish(std::string& out) {
  out += heldHigh_;
  out += escape_;
  heldHigh_.clear();
  escape_.clear();
}

void SurrogateMender::releaseHigh(std::string& out) {
  if (heldHigh_.empty()) return;
  out += replacementEscape;
  heldHigh_.clear();
}

void SurrogateMender::take(char c, std::string& out) {
  switch (state_) {
    case State::outside:
      if (c == '"') state_ = State::inString;
      out += c;
      return;
    case State::inString:
      if (c == '\\') {
        escape_ = c;
        state_ = State::afterBackslash;
        return;
      }
      releaseHigh(out);
      if (c == '"') state_ = State::outside;
      out += c;
      return;
    case State::afterBackslash:
      escape_ += c;
      if (c == 'u') {
        state_ = State::inUnicode;
        return;
      }
      releaseHigh(out);
      out += escape_;
      escape_.clear();
      state_ = State::inString;
      return;
    case State::inUnicode:
      if (hexValue(c) < 0) {
        // Not an escape the parser will take; it fails the body itself.
        releaseHigh(out);
        out += escape_;
        escape_.clear();
        state_ = State::inString;
        take(c, out);
        return;
      }
      escape_ += c;
      if (escape_.size() == 6) endEscape(out);
      return;
  }
}

void SurrogateMender::endEscape(std::string& out) {
  state_ = State::inString;
  const unsigned unit = codeUnit(escape_);
  if (!heldHigh_.empty() && isLowSurrogate(unit)) {
    out += heldHigh_;
    out += escape_;
    heldHigh_.clear();
  } else {
    releaseHigh(out);
    if (isHighSurrogate(unit)) {
      heldHigh_ = escape_;
    } else if (isLowSurrogate(unit)) {
      out += replacementEscape;
    } else {
      out += escape_;
    }
  }
  escape_.clear();
}

void Utf8Mender::write(std::string_view piece, std::string& out) {
  std::size_t at = 0;
  while (at < piece.size()) {
    if (needed_ == 0) {
      // No sequence open: a run of ASCII passes as it is, at once.
      const auto* end = std::find_if(piece.begin() + at, piece.end(),
                                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      const std::size_t stop = static_cast<std::size_t>(end - piece.begin());
      out.append(piece.substr(at, stop - at));
      at = stop;
      if (at == piece.size()) return;
    }
    take(static_cast<unsigned char>(piece[at++]), out);
  }
}

void Utf8Mender::finish(std::string& out) {
  replaceHeld(out);
  reset();
}

void Utf8Mender::replaceHeld(std::string& out) {
  for (std::size_t i = 0; i < held_.size(); ++i) out += replacementCharacter;
}

void Utf8Mender::reset() {
  held_.clear();
  needed_ = 0;
  lower_ = 0x80;
  upper_ = 0xbf;
}

void Utf8Mender::take(unsigned char byte, std::string& out) {
  if (needed_ == 0) {
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      return;
    }
    // The narrowed ranges after E0, ED, F0 and F4 are what keeps out
    // overlong forms, surrogates and values above U+10FFFF.
    if (byte >= 0xc2 && byte <= 0xdf) {
      needed_ = 1;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      needed_ = 2;
      if (byte == 0xe0) lower_ = 0xa0;
      if (byte == 0xed) upper_ = 0x9f;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      needed_ = 3;
      if (byte == 0xf0) lower_ = 0x90;
      if (byte == 0xf4) upper_ = 0x8f;
    } else {
      out += replacementCharacter;  // 80 to C1, F5 to FF: never a start
      return;
    }
    held_ += static_cast<char>(byte);
    return;
  }
  if (byte < lower_ || byte > upper_) {
    // The open sequence ends here, each of its bytes one U+FFFD; this byte
    // starts afresh.
    replaceHeld(out);
    reset();
    take(byte, out);
    return;
  }
  lower_ = 0x80;
  upper_ = 0xbf;
  held_ += static_cast<char>(byte);
  if (--needed_ == 0) {
    out += held_;
    held_.clear();
  }
}

}  // namespace lumaro

// Fuzz target for the request body decoder: any body ends in a Request or an
// error, the same however the body is split into pieces, never accepts what a
// plain JSON reader with the same settings refuses, and yields an Img that is
// UTF-8 whatever bytes the body holds.
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lumaro/json_string_menders.h"
#include "lumaro/limits.h"
#include "lumaro/request_decoder.h"

namespace {

namespace json = boost::json;

// Feeds the body the way the session does: slice after slice until the
// decoder has seen its first value, then the end of the body.
lumaro::Result<lumaro::Request> decodeInPieces(std::string_view body, std::size_t piece) {
  lumaro::RequestDecoder decoder;
  for (std::size_t at = 0; at < body.size() && !decoder.done(); at += piece)
    decoder.write(body.substr(at, piece));
  decoder.finish();
  fuzzing::check(decoder.done(), "decoder not done after finish()");
  return decoder.result();
}

// Two pieces cut where the body's first byte says, so the fuzzer steers the
// cut to every place, the one right after the first value included.
lumaro::Result<lumaro::Request> decodeSplitWhereFirstByteSays(std::string_view body) {
  const std::size_t cut =
      body.empty() ? 0 : static_cast<unsigned char>(body[0]) % (body.size() + 1);
  lumaro::RequestDecoder decoder;
  decoder.write(body.substr(0, cut));
  if (!decoder.done()) decoder.write(body.substr(cut));
  decoder.finish();
  return decoder.result();
}

bool isImgKey(std::string_view key) {
  if (key.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return lower(key[0]) == 'i' && lower(key[1]) == 'm' && lower(key[2]) == 'g';
}

// The first JSON value of the body as Boost.JSON's own value parser reads it,
// once unpaired surrogate escapes stand for U+FFFD as the decoder takes them.
json::value referenceFirstValue(std::string_view raw, bool& ok) {
  lumaro::SurrogateMender mender;
  std::string body;
  mender.write(raw, body);
  mender.finish(body);
  json::parse_options options;
  options.max_depth = lumaro::limits::maxJsonNesting;
  options.allow_invalid_utf8 = true;
  json::stream_parser parser({}, options);
  json::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  ok = !ec && parser.done();
  return ok ? parser.release() : json::value();
}

// Judged by Boost.JSON's own validation, which refuses ill-formed UTF-8 in
// a string by default: text is quoted as a JSON string, with only the
// characters that JSON requires escaped.
bool isUtf8(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      quoted += "\\u00";
      quoted += "0123456789abcdef"[(c >> 4) & 15];
      quoted += "0123456789abcdef"[c & 15];
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  json::stream_parser parser;
  json::error_code ec;
  parser.write(quoted.data(), quoted.size(), ec);
  if (!ec) parser.finish(ec);
  return !ec;
}

void sameOutcome(const lumaro::Result<lumaro::Request>& a, const lumaro::Result<lumaro::Request>& b,
                 const char* what) {
  fuzzing::check(a.ok() == b.ok(), what);
  if (a.ok()) fuzzing::check(a->Img == b->Img, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const lumaro::Result<lumaro::Request> whole = lumaro::decodeRequest(body);
  if (!whole.ok()) {
    fuzzing::check(whole.error().message().starts_with("invalid request body: "),
                   "error text lacks its context");
  } else {
    fuzzing::check(isUtf8(whole->Img), "Img is not UTF-8");
  }
  sameOutcome(whole, decodeInPieces(body, 1), "byte-by-byte decoding differs from whole body");
  sameOutcome(whole, decodeInPieces(body, body.size() / 3 + 1),
              "decoding in thirds differs from whole body");
  sameOutcome(whole, decodeSplitWhereFirstByteSays(body),
              "decoding in two pieces differs from whole body");

  bool referenceOk = false;
  const json::value reference = referenceFirstValue(body, referenceOk);
  if (!referenceOk) {
    fuzzing::check(!whole.ok(), "accepted a body that is not JSON");
    return 0;
  }
  if (!reference.is_object() && !reference.is_null()) {
    fuzzing::check(!whole.ok(), "accepted a first value that is neither object nor null");
    return 0;
  }
  if (reference.is_null()) {
    fuzzing::check(whole.ok() && whole->Img.empty(), "null body not taken as an empty request");
    return 0;
  }
  // Boost.JSON keeps only the last of duplicate keys, so a member it shows
  // can be judged, but one it dropped cannot.
  for (const auto& member : reference.as_object()) {
    if (!isImgKey(member.key())) continue;
    if (!member.value().is_string() && !member.value().is_null())
      fuzzing::check(!whole.ok(), "accepted an img member that is neither string nor null");
  }
  return 0;
}

// Fuzz target for the gzip decoding of downloaded bodies, in both tools: the
// service's incremental decoder must give the same outcome however the body
// is split, and the same outcome as the crawler's one-shot decoder, which
// must read the same bytes the same way (members back to back, empty means
// empty).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lumaro/fetch/gzip_decoder.h"
#include "tessik/gzip_decoder.h"

namespace {

struct Outcome {
  bool ok = false;
  std::string content;
};

// Feeds body in pieces of the given size, taking at most step bytes of output
// per write, as a caller that pays for each step does.
Outcome decodeInPieces(std::string_view body, std::size_t piece,
                       std::size_t step = std::string::npos) {
  lumaro::GzipDecoder decoder;
  Outcome outcome;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string_view rest = body.substr(at, piece);
    while (!rest.empty() || decoder.pendingOutput()) {
      const std::size_t before = outcome.content.size();
      lumaro::Result<std::size_t> used = decoder.write(rest, outcome.content, step);
      if (!used.ok()) {
        // A failed decoder stays failed.
        std::string more;
        fuzzing::check(!decoder.write("x", more, 1).ok() && !decoder.finish().ok(),
                       "decoder recovered from a failure");
        return outcome;
      }
      fuzzing::check(outcome.content.size() - before <= step, "a write exceeded its step");
      fuzzing::check(*used > 0 || outcome.content.size() > before || !decoder.pendingOutput(),
                     "a write made no progress");
      if (*used == 0 && outcome.content.size() == before) break;
      rest.remove_prefix(*used);
    }
  }
  outcome.ok = decoder.finish().ok();
  return outcome;
}

void sameOutcome(const Outcome& a, const Outcome& b, const char* what) {
  fuzzing::check(a.ok == b.ok, what);
  if (a.ok) fuzzing::check(a.content == b.content, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Outcome whole = decodeInPieces(body, body.size() + 1);
  sameOutcome(whole, decodeInPieces(body, 1), "byte-by-byte decoding differs from whole body");
  sameOutcome(whole, decodeInPieces(body, body.size() / 3 + 1),
              "decoding in thirds differs from whole body");
  sameOutcome(whole, decodeInPieces(body, body.size() + 1, 3),
              "decoding in steps of three bytes differs from whole body");

  const tessik::Result<std::string> crawler = tessik::gunzip(body);
  fuzzing::check(crawler.ok() == whole.ok, "the two tools disagree on whether a body decodes");
  if (crawler.ok()) fuzzing::check(*crawler == whole.content, "the two tools decode differently");
  return 0;
}

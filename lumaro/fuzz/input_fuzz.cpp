// Checks on every parser of outside input, for a fuzzer or a replay test.
#include "fuzz/input_fuzz.h"

#include <string_view>

#include "gzip_decoder.h"
#include "request_decoder.h"
#include "routing.h"

namespace lumaro {
namespace {

// Decodes body whole and again in two writes, then compares only success and Img, so differing
// error details pass.
std::string checkDecoder(std::string_view body) {
  Result<Request> whole = decodeRequest(body);
  // Split where the first byte says, so the fuzzer steers the split.
  std::size_t cut = body.empty() ? 0 : static_cast<unsigned char>(body[0]) % (body.size() + 1);
  // cut runs from 0 to the full size, so either piece may be empty: a 10-byte body starting with
  // '{' (123) gives 123 % 11 = 2, hence writes of 2 and 8 bytes.
  RequestDecoder split;
  split.write(body.substr(0, cut));
  if (!split.done()) split.write(body.substr(cut));
  split.finish();
  Result<Request> pieces = split.result();
  if (whole.ok() != pieces.ok()) return "decoding depends on the split at " + std::to_string(cut);
  if (whole.ok() && whole->Img != pieces->Img) return "decoded Img depends on the split";
  return {};
}

std::string checkRouting(std::string_view text) {
  std::string clean = cleanPath(text);
  if (clean.empty() || clean.front() != '/') return "clean path lacks its leading slash";
  if (cleanPath(clean) != clean) return "clean path is not clean: " + clean;
  RouteDecision decision = routeTarget(escapePath(clean), false);
  if (decision.Kind == RouteKind::redirect) return "a clean path is redirected: " + clean;
  if (decision.Kind == RouteKind::badRequest) return "an escaped clean path is refused: " + clean;
  // Raw text may be refused or redirected, so the decisions are dropped; these calls only give
  // crashes and sanitizers a chance to show.
  routeTarget(text, false);
  routeTarget(text, true);
  return {};
}

void exerciseGzip(std::string_view data) {
  GzipDecoder decoder;
  std::string out;
  // finish runs only when write reports nothing; neither outcome counts as a broken invariant.
  if (!decoder.write(data, out)) (void)decoder.finish();
}

}  // namespace

// The first failure returns at once, so the gunzip runs only on input that passed both earlier
// checks.
std::string checkInputInvariants(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::string failure = checkDecoder(text); !failure.empty()) return failure;
  if (std::string failure = checkRouting(text); !failure.empty()) return failure;
  exerciseGzip(text);
  return {};
}

}  // namespace lumaro

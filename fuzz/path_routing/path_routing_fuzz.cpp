// Fuzz target for path cleaning and routing: any target gets one decision,
// a clean path stays clean, escaping round-trips, a clean path is served as
// it is, and a redirect never leads to another redirect.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lumaro/http/routing.h"

namespace {

// True when path has a leading slash and no empty, "." or ".." segment
// (a single trailing slash aside).
bool looksClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view segment = rest.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// An escaped path may go into a header: printable, no blank, no '?' or '#',
// and every '%' starts an escape.
bool isEscapedPath(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#') return false;
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
      return false;
  }
  return true;
}

void checkCleaning(std::string_view path) {
  const std::string clean = lumaro::cleanPath(path);
  fuzzing::check(looksClean(clean), "cleanPath gave a path that is not clean");
  fuzzing::check(lumaro::cleanPath(clean) == clean, "cleanPath is not idempotent");
  if (path.ends_with('/')) fuzzing::check(clean.ends_with('/'), "trailing slash lost");

  const std::string escaped = lumaro::escapePath(path);
  fuzzing::check(isEscapedPath(escaped), "escapePath left a byte a header cannot carry");
  const auto decoded = lumaro::decodePercent(escaped);
  fuzzing::check(decoded && *decoded == path, "escapePath does not round-trip");

  // A clean path, escaped for the request line, is what a redirect points at,
  // so routing it must neither redirect again nor refuse it.
  const lumaro::RouteDecision cleanRoute = lumaro::routeTarget(lumaro::escapePath(clean), false);
  fuzzing::check(cleanRoute.Kind != lumaro::RouteKind::redirect, "a clean path is redirected");
  fuzzing::check(cleanRoute.Kind != lumaro::RouteKind::badRequest,
                 "an escaped clean path is refused");
}

void checkRoute(std::string_view target) {
  const lumaro::RouteDecision plain = lumaro::routeTarget(target, false);
  if (plain.Kind != lumaro::RouteKind::redirect) {
    fuzzing::check(plain.Location.empty(), "location set without a redirect");
  } else {
    const std::string& location = plain.Location;
    fuzzing::check(location.starts_with('/'), "redirect location is not an origin path");
    const std::string_view path = std::string_view(location).substr(0, location.find('?'));
    fuzzing::check(isEscapedPath(path), "redirect location path is not escaped");
    const auto decoded = lumaro::decodePercent(path);
    fuzzing::check(decoded && looksClean(*decoded), "redirect to a path that is not clean");
    const lumaro::RouteDecision next = lumaro::routeTarget(location, false);
    fuzzing::check(
        next.Kind == lumaro::RouteKind::process || next.Kind == lumaro::RouteKind::notFound,
        "redirect leads to another redirect or a bad request");
  }
  if (plain.Kind == lumaro::RouteKind::process) {
    // Only "/process" itself, however spelt, reaches the handler.
    const lumaro::RouteDecision again = lumaro::routeTarget(target, true);
    fuzzing::check(again.Kind == lumaro::RouteKind::process, "CONNECT routes a path differently");
  }
  const lumaro::RouteDecision connect = lumaro::routeTarget(target, true);
  fuzzing::check(connect.Kind != lumaro::RouteKind::redirect, "CONNECT was redirected");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkCleaning(input);
  checkRoute(input);
  return 0;
}

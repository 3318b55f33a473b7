// Maps a request target to the one route, a clean-path redirect or a 404.
#include "lumaro/http/routing.h"

#include <vector>

#include "lumaro/hex_digit.h"

namespace lumaro {
namespace {

// Must stay a clean path without '%' or '?', because routeTarget first compares it with the raw
// target.
constexpr std::string_view processPath = "/process";

// The bytes escapePath leaves alone. '?' and '%' are not among them, so one that was decoded into
// the path cannot start a query or an escape in the Location.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Keeps a stack of segments: "/a/./b//../c/" pushes a and b, drops b at "..", pushes c and gives
// "/a/c/". A ".." with nothing to drop is ignored, so "/../x" becomes "/x".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean += '/';
    clean.append(segment);
  }
  // Reached by paths such as "/a/..", whose segments cancel out and which have no trailing slash
  // to restore.
  if (clean.empty()) return "/";
  if (path.back() == '/') clean += '/';
  return clean;
}

// Decodes once only, so "%2541" gives "%41", and leaves '+' as it is.
std::optional<std::string> decodePercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow: "%4" has size 2 and fails at i = 0, "%41" has size 3 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    // Unsigned, so that bytes from 0x80 up do not shift as negative numbers.
    auto byte = static_cast<unsigned char>(c);
    if (keptInPath(byte)) {
      out += c;
    } else {
      out += '%';
      out += upperHexDigit(byte >> 4);
      out += upperHexDigit(byte);
    }
  }
  return out;
}

RouteDecision routeTarget(std::string_view target, bool isConnect) {
  // The target of nearly every request; decoding and cleaning it would give
  // it back unchanged.
  if (target == processPath) return {RouteKind::process, {}};
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    std::size_t schemeEnd = rest.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
      // Authority form ("host:443") only goes with CONNECT and names no path.
      return {isConnect ? RouteKind::notFound : RouteKind::badRequest, {}};
    }
    rest.remove_prefix(schemeEnd + 3);
    std::size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  // Split before decoding, so an escaped "%3F" stays part of the path.
  std::size_t queryStart = rest.find('?');
  std::string_view rawPath = rest.substr(0, queryStart);
  std::string_view query =
      queryStart == std::string_view::npos ? std::string_view() : rest.substr(queryStart + 1);

  std::optional<std::string> path = decodePercent(rawPath);
  if (!path) return {RouteKind::badRequest, {}};
  if (!isConnect) {
    std::string clean = cleanPath(*path);
    // Compared with the decoded path, not the raw one: "/pro%63ess" is served without a redirect,
    // while "//process?x=1" is sent to "/process?x=1". The query is passed on untouched.
    if (clean != *path) {
      std::string location = escapePath(clean);
      if (!query.empty()) {
        location += '?';
        location.append(query);
      }
      return {RouteKind::redirect, std::move(location)};
    }
  }
  if (*path == processPath) return {RouteKind::process, {}};
  return {RouteKind::notFound, {}};
}

}  // namespace lumaro

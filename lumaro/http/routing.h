// Maps a request target to the one route, a clean-path redirect or a 404.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaro {

// The clean form of a decoded path: a leading slash, no runs of slashes, "."
// and ".." resolved, and a trailing slash kept when the path had one.
std::string cleanPath(std::string_view path);

// Decodes %XX escapes; empty when an escape is malformed.
std::optional<std::string> decodePercent(std::string_view text);

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view path);

enum class RouteKind {
  process,     // the conversion handler
  redirect,    // 307 to Location
  notFound,    // 404 error answer
  badRequest,  // the target cannot be understood at all
};

struct RouteDecision {
  RouteKind Kind = RouteKind::notFound;
  std::string Location;  // for redirect: escaped clean path plus the query
};

// Routes a request target in origin form ("/p?q") or absolute form
// ("http://host/p?q"); the match is on the decoded path. CONNECT requests
// are never redirected.
RouteDecision routeTarget(std::string_view target, bool isConnect);

}  // namespace lumaro

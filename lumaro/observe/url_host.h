// The host part of a URL as a log line may show it.
#pragma once

#include <string>
#include <string_view>

namespace lumaro {

// The host and port of an absolute URL, without scheme, user, password,
// path, query or fragment (signed URLs carry their secrets there); at most
// limits::maxLoggedHostBytes. Empty when url has no "scheme://" part.
std::string hostOfUrl(std::string_view url);

}  // namespace lumaro

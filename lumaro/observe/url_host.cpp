#include "lumaro/observe/url_host.h"

#include "lumaro/limits.h"

namespace lumaro {

std::string hostOfUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // A backslash ends the authority too: URL parsers that follow browsers
  // read it as a slash.
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  return std::string(rest.substr(0, limits::maxLoggedHostBytes));
}

}  // namespace lumaro

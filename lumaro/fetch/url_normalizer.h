// Strict parsing of the URLs that the service fetches and of redirect targets.
#pragma once

#include <string>
#include <string_view>

#include "lumaro/result.h"

namespace lumaro {

// Parses url, resolved against base when base is not empty (as for a
// Location value), and returns it in the form handed to curl: spaces and
// non-ASCII bytes percent-encoded. Fails, with a short reason, when url holds
// a control character (U+0000 to U+001F or U+007F, wherever it stands), a "%"
// that two hex digits do not follow, a scheme other than http or https, or no
// host; and when url is relative while base is empty.
Result<std::string> normalizeUrl(std::string_view url, std::string_view base = {});

}  // namespace lumaro

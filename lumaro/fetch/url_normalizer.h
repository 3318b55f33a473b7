// Strict parsing of the URLs that the service fetches and of redirect targets.
#pragma once

#include <string>
#include <string_view>

#include "lumaro/result.h"

namespace lumaro {

// Parses url, resolved against base when base is not empty (as for a
// Location value), and returns it in the form handed to curl: each space and
// each byte from 0x80 up percent-encoded with upper-case hex wherever it
// stands ("a b" as "a%20b", "é" as "%C3%A9", in the query too), every escape
// that url already holds kept exactly as written, and a host name outside
// ASCII (as UTF-8, or escaped) in its IDNA ASCII form (asciiHostName). Fails,
// with a short reason, when url holds a control character (U+0000 to U+001F
// or U+007F, wherever it stands), a "%" that two hex digits do not follow, a
// scheme other than http or https, no host, or a host name that does not
// convert; and when url is relative while base is empty.
Result<std::string> normalizeUrl(std::string_view url, std::string_view base = {});

// The name to look up for host: an ASCII name as it is; any other, read as
// UTF-8, mapped and converted as browsers do (UTS #46, non-transitional,
// input normalized to NFC), so "bücher.test" gives "xn--bcher-kva.test" and
// "faß.de" "xn--fa-hia.de". Fails when the name is not UTF-8 or holds what
// IDNA disallows.
Result<std::string> asciiHostName(std::string_view host);

}  // namespace lumaro

// The host of a URL that the service fetches, read as browsers read it.
#pragma once

#include <string>
#include <string_view>

#include "lumaro/result.h"

namespace lumaro {

// The host part of an authority as it goes out: "[...]" must hold an IPv6
// address and nothing else and stays as written; any other host has its
// escapes decoded, a name outside ASCII converted by asciiHostName, then
// holds only letters, digits, "-", ".", "_" and "~", and when it ends in a
// number is read as an IPv4 address in any form browsers read ("0x7f.1",
// "2130706433") and written in dotted decimal.
Result<std::string> readRequestHost(std::string_view text);

// The name to look up for host: an ASCII name as it is; any other, read as
// UTF-8, mapped and converted as browsers do (UTS #46, non-transitional,
// input normalized to NFC), so "bücher.test" gives "xn--bcher-kva.test" and
// "faß.de" "xn--fa-hia.de". Fails when the name is not UTF-8 or holds what
// IDNA disallows.
Result<std::string> asciiHostName(std::string_view host);

}  // namespace lumaro

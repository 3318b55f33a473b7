// The URLs that the service fetches and the redirect targets it follows,
// read once into the parts that go on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumaro/fetch/request_host.h"
#include "lumaro/result.h"

namespace lumaro {

// A URL split into what a request is made of. Every part is in its wire
// form: text() re-read by parseRequestUrl gives the same parts.
struct RequestUrl {
  std::string Scheme;    // "http" or "https"
  std::string UserInfo;  // as written, escaped ("@" as %40); empty when none
  // What is looked up and sent in Host: an ASCII name as written, a name
  // outside ASCII in its IDNA form, an IPv4 address in dotted decimal, or an
  // IPv6 literal in its brackets as written.
  std::string Host;
  std::string Port;                  // the digits as written; empty when none
  std::string Path;                  // starts with "/"
  std::optional<std::string> Query;  // without its "?"; empty but present for "/x?"

  // The request target: path and query, "?" kept when the query is empty.
  std::string target() const;
  // Host and port as the URL gives them: the Host header's value.
  std::string authority() const;
  // The absolute URL, without a fragment.
  std::string text() const;
};

// Reads url, resolved against base when base is not empty (as for a Location
// value). What goes out is what was written, except:
//   - in the path, a space, " < > \ ^ ` { | } and each byte from 0x80 up
//     become escapes with upper-case hex digits; a "%" that two hex digits
//     do not follow fails;
//   - in the query, a space and each byte from 0x80 up become escapes; a "%"
//     goes out as written, escape or not; an empty query is kept;
//   - dot segments are kept ("/a/../b" goes out as "/a/../b"), except where a
//     relative reference is merged with its base path (RFC 3986, 5.2);
//   - the authority is split at its last "@"; the userinfo is escaped like
//     the path, "@" included;
//   - the host has its escapes decoded, a name outside ASCII converted by
//     asciiHostName, and an IPv4 address in any form that browsers read
//     ("0x7f.1", "2130706433") written in dotted decimal; an IPv6 literal
//     must be an IPv6 address and nothing else;
//   - the fragment is dropped.
// Fails, with a short reason, on a control character (U+0000 to U+001F or
// U+007F) anywhere, a scheme other than http or https, no host, a host that
// holds anything but letters, digits, "-", ".", "_" and "~" once decoded, a
// port that is not a number up to 65535, and a relative url with no base.
Result<RequestUrl> parseRequestUrl(std::string_view url, std::string_view base = {});

// parseRequestUrl's result as text: the form in which a hop's URL is kept.
Result<std::string> normalizeUrl(std::string_view url, std::string_view base = {});

}  // namespace lumaro

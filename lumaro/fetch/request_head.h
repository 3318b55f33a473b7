// The head of a plain-http GET, as libcurl sends it for the same hop.
#pragma once

#include <string>
#include <string_view>

namespace lumaro {

// The head of a GET as libcurl 7.88 sends it for the same hop, byte for
// byte: the request line, Host, Authorization when the URL carries user
// info, User-Agent, "Accept: */*", "Accept-Encoding: gzip" and the blank
// line. Upstreams and the logs of their operators have seen curl's head for
// years; a second client that differs in one byte is a second client to
// debug.
//
// target and hostHeader are RequestUrl's target() and authority() of an
// http URL; userInfo its UserInfo, escaped as written. Authorization is
// "Basic " and the Base64 of the user and password unescaped and joined by
// ":", as curl forms it ("u" gives "u:"). Host is hostHeader as given: the
// fetcher hands curl the same value whenever curl's own form would differ.
std::string plainRequestHead(std::string_view target, std::string_view hostHeader,
                             std::string_view userInfo, std::string_view userAgent);

// True when userInfo unescapes to a user name and password that curl sends:
// curl refuses a URL whose user or password unescapes to a NUL byte, and so
// must a client that stands in for it.
bool userInfoSendable(std::string_view userInfo);

}  // namespace lumaro

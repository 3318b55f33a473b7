// Which addresses a fetch may connect to: never link-local or cloud metadata.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <optional>

namespace lumaro {

// False for the addresses that a client must not make the service read from:
// link-local 169.254.0.0/16 and fe80::/10, the metadata endpoints
// 100.100.100.200 and fd00:ec2::254, and every IPv6 form that carries a
// refused IPv4 address inside it, for a translator or tunnel to reach:
// IPv4-mapped ::ffff:0:0/96, SIIT's ::ffff:0:0:0/96, IPv4-compatible ::/96
// (but :: and ::1), NAT64's 64:ff9b::/96 and 64:ff9b:1::/48, and 6to4's
// 2002::/16. Such a form with an allowed IPv4 address inside is allowed.
// Everything else, loopback and private ranges included, is allowed:
// callers may host their images there.
bool mayConnectTo(const boost::asio::ip::address& address);

// The address in a socket address of family AF_INET or AF_INET6, or empty for
// any other family or a length too short for its family.
std::optional<boost::asio::ip::address> addressOf(const sockaddr* socketAddress, socklen_t length);

}  // namespace lumaro

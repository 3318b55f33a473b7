// Which addresses a fetch may connect to: never link-local or cloud metadata,
// loopback only when the operator allows it, private ranges unless refused.
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

#include "lumaro/fetch/fetch_settings.h"
#include "lumaro/result.h"

namespace lumaro {

// Where an address leads, from the most open to the most closed; a closed
// one is refused whatever the settings say.
enum class AddressReach {
  open,        // anywhere else: the public internet, documentation ranges, multicast
  privateNet,  // 10/8, 172.16/12, 192.168/16, 100.64/10 (shared), fc00::/7 (unique local)
  loopback,    // 127/8, 0/8 (Linux connects it to this host), ::1, ::
  closed,      // link-local 169.254/16 and fe80::/10, metadata 100.100.100.200, fd00:ec2::254
};

// The reach of address. Every IPv6 form that carries an IPv4 address inside
// it, for a translator or tunnel to reach, takes the reach of that IPv4
// address: IPv4-mapped ::ffff:0:0/96, SIIT's ::ffff:0:0:0/96, IPv4-compatible
// ::/96 (but :: and ::1, which are IPv6 loopback and any-address themselves),
// NAT64's 64:ff9b::/96 and 64:ff9b:1::/48, and 6to4's 2002::/16.
AddressReach reachOf(const boost::asio::ip::address& address);

// False for the addresses that a client must not make the service read from:
// closed ones always, loopback unless settings.AllowLoopback, private ones
// when not settings.AllowPrivate.
bool mayConnectTo(const boost::asio::ip::address& address, const FetchSettings& settings);

// Why such an address is refused, for the failure's detail.
const char* refusalReason(AddressReach reach);

// The failure of a fetch whose upstream's address, written as address, the
// guard refused: the same text whichever client tried it.
Error connectionRefusal(std::string_view address, AddressReach reach);

// The address in a socket address of family AF_INET or AF_INET6, or empty for
// any other family or a length too short for its family.
std::optional<boost::asio::ip::address> addressOf(const sockaddr* socketAddress, socklen_t length);

}  // namespace lumaro

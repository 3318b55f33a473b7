// Which addresses a fetch may connect to: never link-local or cloud metadata.
#include "lumaro/fetch/address_guard.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace lumaro {
namespace {

namespace ip = boost::asio::ip;

using V6Bytes = ip::address_v6::bytes_type;

bool mayConnectToV4(const ip::address_v4& address) {
  const ip::address_v4::bytes_type b = address.to_bytes();
  if (b[0] == 169 && b[1] == 254) return false;
  // Alibaba Cloud's metadata service sits outside the link-local range.
  if (address == ip::make_address_v4("100.100.100.200")) return false;
  return true;
}

// True when the first bits of b are those of prefix, a whole number of bytes.
bool startsWith(const V6Bytes& b, std::initializer_list<unsigned char> prefix) {
  return std::equal(prefix.begin(), prefix.end(), b.begin());
}

bool zeroBytes(const V6Bytes& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + from, b.begin() + to, [](unsigned char x) { return x == 0; });
}

// The IPv4 address held in four given bytes of b.
ip::address_v4 embedded(const V6Bytes& b, std::size_t i0, std::size_t i1, std::size_t i2,
                        std::size_t i3) {
  return ip::address_v4(ip::address_v4::bytes_type{b[i0], b[i1], b[i2], b[i3]});
}

// A translator or tunnel that forwards such an address reaches the IPv4
// address inside it, so the IPv4 verdict is the one that counts. Returns
// false when b embeds an address that mayConnectToV4 refuses.
bool embeddedV4Allowed(const V6Bytes& b) {
  // IPv4-mapped ::ffff:a.b.c.d, and SIIT's IPv4-translated ::ffff:0:a.b.c.d.
  if (zeroBytes(b, 0, 8) && b[8] == 0 && b[9] == 0 && b[10] == 0xff && b[11] == 0xff) {
    return mayConnectToV4(embedded(b, 12, 13, 14, 15));
  }
  if (zeroBytes(b, 0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) {
    return mayConnectToV4(embedded(b, 12, 13, 14, 15));
  }
  // IPv4-compatible ::a.b.c.d; :: (the any-address) and ::1 (loopback) are
  // IPv6 addresses of their own, not IPv4 ones.
  if (zeroBytes(b, 0, 12)) {
    if (zeroBytes(b, 12, 15) && b[15] <= 1) return true;
    return mayConnectToV4(embedded(b, 12, 13, 14, 15));
  }
  // NAT64's well-known prefix 64:ff9b::/96.
  if (startsWith(b, {0x00, 0x64, 0xff, 0x9b}) && zeroBytes(b, 4, 12)) {
    return mayConnectToV4(embedded(b, 12, 13, 14, 15));
  }
  // NAT64's local-use prefix 64:ff9b:1::/48. A network may translate with
  // the /48 itself or with any longer prefix carved from it, and the address
  // does not say which; each position that the translation format gives for
  // a prefix of 48, 56, 64 or 96 bits must hold an allowed address (bits
  // 64 to 71 are never part of the IPv4 address).
  if (startsWith(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    return mayConnectToV4(embedded(b, 6, 7, 9, 10)) &&    // /48
           mayConnectToV4(embedded(b, 7, 9, 10, 11)) &&   // /56
           mayConnectToV4(embedded(b, 9, 10, 11, 12)) &&  // /64
           mayConnectToV4(embedded(b, 12, 13, 14, 15));   // /96
  }
  // 6to4 2002::/16: bits 16 to 47 are the IPv4 address of the tunnel's end.
  if (startsWith(b, {0x20, 0x02})) return mayConnectToV4(embedded(b, 2, 3, 4, 5));
  return true;
}

}  // namespace

bool mayConnectTo(const ip::address& address) {
  if (address.is_v4()) return mayConnectToV4(address.to_v4());
  const ip::address_v6 v6 = address.to_v6();
  const V6Bytes b = v6.to_bytes();
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  // Amazon EC2's metadata service over IPv6.
  if (v6 == ip::make_address_v6("fd00:ec2::254")) return false;
  return embeddedV4Allowed(b);
}

std::optional<ip::address> addressOf(const sockaddr* socketAddress, socklen_t length) {
  if (socketAddress == nullptr) return std::nullopt;
  if (socketAddress->sa_family == AF_INET && length >= socklen_t{sizeof(sockaddr_in)}) {
    sockaddr_in in{};
    std::memcpy(&in, socketAddress, sizeof in);
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return ip::address(ip::address_v4(bytes));
  }
  if (socketAddress->sa_family == AF_INET6 && length >= socklen_t{sizeof(sockaddr_in6)}) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, socketAddress, sizeof in6);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return ip::address(ip::address_v6(bytes, in6.sin6_scope_id));
  }
  return std::nullopt;
}

}  // namespace lumaro

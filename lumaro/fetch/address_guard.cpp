// Which addresses a fetch may connect to: never link-local or cloud metadata.
#include "lumaro/fetch/address_guard.h"

#include <netinet/in.h>

#include <cstring>

namespace lumaro {
namespace {

namespace ip = boost::asio::ip;

bool mayConnectToV4(const ip::address_v4& address) {
  const ip::address_v4::bytes_type b = address.to_bytes();
  if (b[0] == 169 && b[1] == 254) return false;
  // Alibaba Cloud's metadata service sits outside the link-local range.
  if (address == ip::make_address_v4("100.100.100.200")) return false;
  return true;
}

}  // namespace

bool mayConnectTo(const ip::address& address) {
  if (address.is_v4()) return mayConnectToV4(address.to_v4());
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return mayConnectToV4(ip::make_address_v4(ip::v4_mapped, v6));
  const ip::address_v6::bytes_type b = v6.to_bytes();
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  // Amazon EC2's metadata service over IPv6.
  if (v6 == ip::make_address_v6("fd00:ec2::254")) return false;
  return true;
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

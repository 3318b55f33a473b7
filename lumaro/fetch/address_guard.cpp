// Which addresses a fetch may connect to: never link-local or cloud metadata,
// loopback only when the operator allows it, private ranges unless refused.
#include "lumaro/fetch/address_guard.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace lumaro {
namespace {

namespace ip = boost::asio::ip;

using V6Bytes = ip::address_v6::bytes_type;

AddressReach reachOfV4(const ip::address_v4& address) {
  const ip::address_v4::bytes_type b = address.to_bytes();
  if (b[0] == 169 && b[1] == 254) return AddressReach::closed;
  // Alibaba Cloud's metadata service sits outside the link-local range, in
  // the shared range below.
  if (address == ip::make_address_v4("100.100.100.200")) return AddressReach::closed;
  // Linux connects 0.0.0.0 to this host, as it does 127.0.0.1.
  if (b[0] == 127 || b[0] == 0) return AddressReach::loopback;
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
      (b[0] == 100 && (b[1] & 0xc0) == 64)) {
    return AddressReach::privateNet;
  }
  return AddressReach::open;
}

// True when the first bits of b are those of prefix, a whole number of bytes.
bool startsWith(const V6Bytes& b, std::initializer_list<unsigned char> prefix) {
  return std::equal(prefix.begin(), prefix.end(), b.begin());
}

bool zeroBytes(const V6Bytes& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + from, b.begin() + to, [](unsigned char x) { return x == 0; });
}

// The reach of the IPv4 address held in four given bytes of b.
AddressReach embedded(const V6Bytes& b, std::size_t i0, std::size_t i1, std::size_t i2,
                      std::size_t i3) {
  return reachOfV4(ip::address_v4(ip::address_v4::bytes_type{b[i0], b[i1], b[i2], b[i3]}));
}

// NAT64's local-use prefix 64:ff9b:1::/48. A network may translate with the
// /48 itself or with any longer prefix carved from it, and the address does
// not say which; the most closed of the places that the translation format
// gives for a prefix of 48, 56, 64 or 96 bits counts (bits 64 to 71 are never
// part of the IPv4 address). The zero bytes that pad the address at one place
// read as 0.0.0.0/8 at another, so a place in 0.0.0.0/8 counts only when
// every place is (the prefix alone, or such an address at /96).
AddressReach localUseNat64Reach(const V6Bytes& b) {
  const std::size_t places[4][4] = {
      {6, 7, 9, 10}, {7, 9, 10, 11}, {9, 10, 11, 12}, {12, 13, 14, 15}};
  AddressReach reach = AddressReach::open;
  bool allInZeroNetwork = true;
  for (const auto& at : places) {
    if (b[at[0]] == 0) continue;
    allInZeroNetwork = false;
    reach = std::max(reach, embedded(b, at[0], at[1], at[2], at[3]));
  }
  return allInZeroNetwork ? AddressReach::loopback : reach;
}

// A translator or tunnel that forwards such an address reaches the IPv4
// address inside it, so the IPv4 reach is the one that counts. Empty when b
// carries no IPv4 address.
std::optional<AddressReach> embeddedV4Reach(const V6Bytes& b) {
  // IPv4-mapped ::ffff:a.b.c.d, and SIIT's IPv4-translated ::ffff:0:a.b.c.d.
  if (zeroBytes(b, 0, 8) && b[8] == 0 && b[9] == 0 && b[10] == 0xff && b[11] == 0xff) {
    return embedded(b, 12, 13, 14, 15);
  }
  if (zeroBytes(b, 0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) {
    return embedded(b, 12, 13, 14, 15);
  }
  // IPv4-compatible ::a.b.c.d (:: and ::1 are taken first, as IPv6's own).
  if (zeroBytes(b, 0, 12)) return embedded(b, 12, 13, 14, 15);
  // NAT64's well-known prefix 64:ff9b::/96.
  if (startsWith(b, {0x00, 0x64, 0xff, 0x9b}) && zeroBytes(b, 4, 12)) {
    return embedded(b, 12, 13, 14, 15);
  }
  // NAT64's local-use prefix 64:ff9b:1::/48.
  if (startsWith(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return localUseNat64Reach(b);
  // 6to4 2002::/16: bits 16 to 47 are the IPv4 address of the tunnel's end.
  if (startsWith(b, {0x20, 0x02})) return embedded(b, 2, 3, 4, 5);
  return std::nullopt;
}

AddressReach reachOfV6(const ip::address_v6& v6) {
  const V6Bytes b = v6.to_bytes();
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressReach::closed;
  // Amazon EC2's metadata service over IPv6, inside the unique-local range.
  if (v6 == ip::make_address_v6("fd00:ec2::254")) return AddressReach::closed;
  if (zeroBytes(b, 0, 15) && b[15] <= 1) return AddressReach::loopback;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return AddressReach::privateNet;
  return embeddedV4Reach(b).value_or(AddressReach::open);
}

}  // namespace

AddressReach reachOf(const ip::address& address) {
  return address.is_v4() ? reachOfV4(address.to_v4()) : reachOfV6(address.to_v6());
}

bool mayConnectTo(const ip::address& address, const FetchSettings& settings) {
  switch (reachOf(address)) {
    case AddressReach::open:
      return true;
    case AddressReach::privateNet:
      return settings.AllowPrivate;
    case AddressReach::loopback:
      return settings.AllowLoopback;
    case AddressReach::closed:
      break;
  }
  return false;
}

const char* refusalReason(AddressReach reach) {
  switch (reach) {
    case AddressReach::privateNet:
      return "private address";
    case AddressReach::loopback:
      return "loopback or unspecified address";
    case AddressReach::open:
    case AddressReach::closed:
      break;
  }
  return "link-local or metadata address";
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

Error connectionRefusal(std::string_view address, AddressReach reach) {
  return Error("refused to connect to " + std::string(address) + ": " + refusalReason(reach));
}

}  // namespace lumaro

// Tests of the check made on every address a fetch is about to connect to.
#include "lumaro/fetch/address_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

namespace lumaro {
namespace {

// Each row pairs an address in text form with the verdict expected of mayConnectTo, and one
// parameterised test parses the text and compares the two. The suites feed that test one kind of
// address at a time, mixing refused addresses with near neighbours that must pass, so a range
// drawn too wide fails as surely as one drawn too narrow. The last test covers the step before the
// verdict: it builds raw socket addresses, turns them into Asio addresses with addressOf and
// passes one result on to mayConnectTo. Rows share no state and can run in any order.
struct AddressCase {
  const char* address;
  bool allowed;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AddressCase. Without it a failing row is shown as the raw bytes of the struct, a pointer among
// them.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.address; }

class MayConnectToTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(MayConnectToTest, Table) {
  const AddressCase& c = GetParam();
  // make_address throws on text it cannot parse, so a mistyped row fails the test instead of
  // passing as an allowed or refused address.
  EXPECT_EQ(mayConnectTo(boost::asio::ip::make_address(c.address)), c.allowed) << c.address;
}

// The first and last addresses of the /16 are both here. The rows with 168 and 170 keep 254 as the
// second byte, so a check that looked at that byte alone would fail.
INSTANTIATE_TEST_SUITE_P(
    LinkLocalV4, MayConnectToTest,
    ::testing::Values(AddressCase{"169.254.0.0", false}, AddressCase{"169.254.169.254", false},
                      AddressCase{"169.254.255.255", false},
                      // just outside the range on either side
                      AddressCase{"169.253.255.255", true}, AddressCase{"169.255.0.0", true},
                      AddressCase{"168.254.1.1", true}, AddressCase{"170.254.1.1", true}));

// A /10 fixes ten bits, so the second byte runs from 0x80 to 0xbf: febf is the last group inside,
// fe7f and fec0 lie on either side. The %1 row adds a scope id, which must not change the verdict.
INSTANTIATE_TEST_SUITE_P(
    LinkLocalV6, MayConnectToTest,
    ::testing::Values(AddressCase{"fe80::", false}, AddressCase{"fe80::1", false},
                      AddressCase{"fe80::1%1", false},
                      AddressCase{"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
                      AddressCase{"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
                      AddressCase{"fec0::", true}, AddressCase{"ff02::1", true}));

// These are single addresses, not ranges, so the neighbours one below and one above must pass. The
// two spellings of the IPv6 endpoint parse to the same bytes.
INSTANTIATE_TEST_SUITE_P(
    MetadataEndpoints, MayConnectToTest,
    ::testing::Values(AddressCase{"100.100.100.200", false}, AddressCase{"100.100.100.199", true},
                      AddressCase{"100.100.100.201", true}, AddressCase{"fd00:ec2::254", false},
                      AddressCase{"fd00:ec2:0:0:0:0:0:254", false},
                      AddressCase{"fd00:ec2::253", true}, AddressCase{"fd00:ec2::255", true}));

INSTANTIATE_TEST_SUITE_P(MappedV4, MayConnectToTest,
                         ::testing::Values(AddressCase{"::ffff:169.254.169.254", false},
                                           AddressCase{"::ffff:169.254.0.0", false},
                                           AddressCase{"::ffff:a9fe:a9fe", false},
                                           AddressCase{"::ffff:100.100.100.200", false},
                                           AddressCase{"::ffff:169.253.255.255", true},
                                           AddressCase{"::ffff:169.255.0.0", true},
                                           AddressCase{"::ffff:127.0.0.1", true}));

// IPv6 forms with an IPv4 address inside: the inner address decides, so a
// refused one is refused and a public one passes, as it would as IPv4.
INSTANTIATE_TEST_SUITE_P(CompatibleV4, MayConnectToTest,
                         ::testing::Values(AddressCase{"::169.254.169.254", false},
                                           AddressCase{"::a9fe:1", false},
                                           AddressCase{"::100.100.100.200", false},
                                           AddressCase{"::169.253.255.255", true},
                                           AddressCase{"::93.184.216.34", true},
                                           // the any-address and loopback keep their own rule
                                           AddressCase{"::", true}, AddressCase{"::2", true},
                                           // bits 80 to 95 not zero: outside ::/96
                                           AddressCase{"::1:a9fe:a9fe", true}));

// Here ffff is the fifth group and a zero group follows it, unlike the mapped form, where ffff is
// the sixth. The last three rows each change one group of the prefix, so all 96 bits have to be
// compared.
INSTANTIATE_TEST_SUITE_P(TranslatedV4, MayConnectToTest,
                         ::testing::Values(AddressCase{"::ffff:0:169.254.169.254", false},
                                           AddressCase{"::ffff:0:a9fe:0", false},
                                           AddressCase{"::ffff:0:100.100.100.200", false},
                                           AddressCase{"::ffff:0:169.255.0.0", true},
                                           AddressCase{"::ffff:0:93.184.216.34", true},
                                           // outside ::ffff:0:0:0/96
                                           AddressCase{"::fffe:0:a9fe:a9fe", true},
                                           AddressCase{"::ffff:1:a9fe:a9fe", true},
                                           AddressCase{"0:0:0:1:ffff:0:a9fe:a9fe", true}));

// The rows outside the prefix change its second, sixth and third group in turn. The one with 2 as
// its third group also falls just past 64:ff9b:1::/48.
INSTANTIATE_TEST_SUITE_P(Nat64WellKnown, MayConnectToTest,
                         ::testing::Values(AddressCase{"64:ff9b::169.254.169.254", false},
                                           AddressCase{"64:ff9b::a9fe:0", false},
                                           AddressCase{"64:ff9b::100.100.100.200", false},
                                           AddressCase{"64:ff9b::93.184.216.34", true},
                                           AddressCase{"64:ff9b::169.253.255.255", true},
                                           // outside 64:ff9b::/96
                                           AddressCase{"64:ff9c::a9fe:a9fe", true},
                                           AddressCase{"64:ff9b:0:0:0:1:a9fe:a9fe", true},
                                           AddressCase{"64:ff9b:2::a9fe:a9fe", true}));

// In 64:ff9b:1::/48 the address sits where a prefix of 48, 56, 64 or 96 bits
// puts it, bits 64 to 71 skipped: 169.254.169.254 at each of them.
INSTANTIATE_TEST_SUITE_P(
    Nat64LocalUse, MayConnectToTest,
    ::testing::Values(AddressCase{"64:ff9b:1:a9fe:a9:fe00::", false},    // /48
                      AddressCase{"64:ff9b:1:a9:fe:a9fe::", false},      // /56
                      AddressCase{"64:ff9b:1:0:a9:fea9:fe00:0", false},  // /64
                      AddressCase{"64:ff9b:1::169.254.169.254", false},  // /96
                      AddressCase{"64:ff9b:1:6464:64:c800::", false},    // /48, 100.100.100.200
                      // 93.184.216.34 at the /48 and /96 places; no place refused
                      AddressCase{"64:ff9b:1:5db8:d8:2200::", true},
                      AddressCase{"64:ff9b:1::93.184.216.34", true},
                      // the u bits are not part of the address: a9fe spans them here
                      AddressCase{"64:ff9b:1:0:a9fe::", true}, AddressCase{"64:ff9b:1::", true}));

INSTANTIATE_TEST_SUITE_P(
    SixToFour, MayConnectToTest,
    ::testing::Values(AddressCase{"2002:a9fe:a9fe::", false}, AddressCase{"2002:a9fe:1::1", false},
                      AddressCase{"2002:a9fe:ffff:ffff:ffff:ffff:ffff:ffff", false},
                      AddressCase{"2002:6464:64c8::1", false},
                      AddressCase{"2002:5db8:d822::1", true}, AddressCase{"2002:a9fd:ffff::", true},
                      AddressCase{"2002:a9ff::", true},
                      // outside 2002::/16
                      AddressCase{"2003:a9fe:a9fe::", true},
                      AddressCase{"2001:a9fe:a9fe::", true}));

// Callers may host their images on their own machines and networks.
INSTANTIATE_TEST_SUITE_P(
    LoopbackAndPrivate, MayConnectToTest,
    ::testing::Values(AddressCase{"127.0.0.1", true}, AddressCase{"127.255.255.254", true},
                      AddressCase{"::1", true}, AddressCase{"10.0.0.1", true},
                      AddressCase{"172.16.0.1", true}, AddressCase{"192.168.1.1", true},
                      AddressCase{"100.64.0.1", true}, AddressCase{"fd00::1", true},
                      AddressCase{"fc00::1", true}, AddressCase{"0.0.0.0", true},
                      AddressCase{"93.184.216.34", true}, AddressCase{"2001:db8::1", true}));

TEST(AddressOf, ReadsBothFamiliesAndRefusesOthers) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "169.254.169.254", &in.sin_addr), 1);
  auto v4 = addressOf(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  // Stops the test here on an empty result, since the next line dereferences it.
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->to_string(), "169.254.169.254");
  // One byte short is refused even though the family is right: the length decides how much may be
  // read.
  EXPECT_FALSE(addressOf(reinterpret_cast<const sockaddr*>(&in), sizeof in - 1).has_value());

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:169.254.1.2", &in6.sin6_addr), 1);
  auto v6 = addressOf(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(v6.has_value());
  EXPECT_FALSE(mayConnectTo(*v6));
  // A length that suffices for AF_INET is too short for AF_INET6, so the minimum has to follow the
  // family.
  EXPECT_FALSE(addressOf(reinterpret_cast<const sockaddr*>(&in6), sizeof(sockaddr_in)).has_value());

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // sockaddr_un is larger than either IP form, so only the family can cause this refusal.
  EXPECT_FALSE(addressOf(reinterpret_cast<const sockaddr*>(&un), sizeof un).has_value());
  // With a null pointer the length must be checked before the family is read.
  EXPECT_FALSE(addressOf(nullptr, 0).has_value());
}

}  // namespace
}  // namespace lumaro

// Tests of the check made on every address a fetch is about to connect to.
#include "lumaro/fetch/address_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

namespace lumaro {
namespace {

// These short names keep each table row to an address and its expected reach. They sit in the
// unnamed namespace because at global scope open would clash with the POSIX function, wherever a
// system header declares it.
constexpr AddressReach open = AddressReach::open;
constexpr AddressReach privateNet = AddressReach::privateNet;
constexpr AddressReach loopback = AddressReach::loopback;
constexpr AddressReach closed = AddressReach::closed;

// One row of the tables below. googletest copies the row and reads it when the test runs, long
// after the macro's arguments are gone, so address has to point at something that lasts as long as
// the program, as a string literal does.
struct AddressCase {
  // Kept as text and parsed inside the test, where make_address throws on text it cannot parse, so
  // a mistyped row fails instead of passing unnoticed.
  const char* address;
  AddressReach reach;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AddressCase. Without it a row would be printed as the raw bytes of the struct, pointer included,
// which say nothing about the address.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.address; }

// Adds nothing to its base: it gives the tables one name to attach to, so that all their rows run
// through the same body.
class ReachOfTest : public ::testing::TestWithParam<AddressCase> {};

// Runs once per row of each table. It goes through the public reachOf, which picks the IPv4 or
// IPv6 rules from the parsed address, so rows of both families can share a table.
TEST_P(ReachOfTest, Table) {
  const AddressCase& c = GetParam();
  // The casts make a failure readable, since a scoped enum has no stream output of its own. The
  // numbers follow the enum's order: 0 open, 1 privateNet, 2 loopback, 3 closed. Expecting 3 and
  // getting 1 means a closed address was taken for a private one.
  EXPECT_EQ(static_cast<int>(reachOf(boost::asio::ip::make_address(c.address))),
            static_cast<int>(c.reach))
      << c.address;
}

// Both leading bytes have to match. The rows with 253 and 255 test the second byte, and those with
// 168 and 170 would catch a check that looked at the second byte alone.
INSTANTIATE_TEST_SUITE_P(
    LinkLocalV4, ReachOfTest,
    ::testing::Values(AddressCase{"169.254.0.0", closed}, AddressCase{"169.254.169.254", closed},
                      AddressCase{"169.254.255.255", closed},
                      // just outside the range on either side
                      AddressCase{"169.253.255.255", open}, AddressCase{"169.255.0.0", open},
                      AddressCase{"168.254.1.1", open}, AddressCase{"170.254.1.1", open}));

// The range is ten bits long, so the second byte is masked with 0xc0 and must give 0x80: 0xbf
// gives 0x80 and is inside, while 0x7f gives 0x40 and 0xc0 gives 0xc0, both outside. The row with
// %1 carries a scope id, which is not among the address bytes and so must not change the answer.
INSTANTIATE_TEST_SUITE_P(
    LinkLocalV6, ReachOfTest,
    ::testing::Values(AddressCase{"fe80::", closed}, AddressCase{"fe80::1", closed},
                      AddressCase{"fe80::1%1", closed},
                      AddressCase{"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", closed},
                      AddressCase{"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", open},
                      AddressCase{"fec0::", open}, AddressCase{"ff02::1", open}));

INSTANTIATE_TEST_SUITE_P(MetadataEndpoints, ReachOfTest,
                         ::testing::Values(AddressCase{"100.100.100.200", closed},
                                           AddressCase{"100.100.100.199", privateNet},
                                           AddressCase{"100.100.100.201", privateNet},
                                           AddressCase{"fd00:ec2::254", closed},
                                           AddressCase{"fd00:ec2:0:0:0:0:0:254", closed},
                                           AddressCase{"fd00:ec2::253", privateNet},
                                           AddressCase{"fd00:ec2::255", privateNet}));

// The last four bytes are judged by the IPv4 rules. Hex and dotted spellings parse to the same
// bytes: a9fe is 169.254, so ::ffff:a9fe:a9fe is ::ffff:169.254.169.254.
INSTANTIATE_TEST_SUITE_P(MappedV4, ReachOfTest,
                         ::testing::Values(AddressCase{"::ffff:169.254.169.254", closed},
                                           AddressCase{"::ffff:169.254.0.0", closed},
                                           AddressCase{"::ffff:a9fe:a9fe", closed},
                                           AddressCase{"::ffff:100.100.100.200", closed},
                                           AddressCase{"::ffff:169.253.255.255", open},
                                           AddressCase{"::ffff:169.255.0.0", open},
                                           AddressCase{"::ffff:127.0.0.1", loopback}));

// IPv6 forms with an IPv4 address inside: the inner address decides, so a
// refused one is refused and a public one passes, as it would as IPv4.
INSTANTIATE_TEST_SUITE_P(
    CompatibleV4, ReachOfTest,
    ::testing::Values(AddressCase{"::169.254.169.254", closed}, AddressCase{"::a9fe:1", closed},
                      AddressCase{"::100.100.100.200", closed},
                      AddressCase{"::169.253.255.255", open}, AddressCase{"::93.184.216.34", open},
                      // the any-address and loopback keep their own rule
                      AddressCase{"::", loopback}, AddressCase{"::2", loopback},
                      // bits 80 to 95 not zero: outside ::/96
                      AddressCase{"::1:a9fe:a9fe", open}));

// Here ffff fills bytes 8 and 9 and bytes 10 and 11 are zero, one group earlier than in the mapped
// form. The outside rows each break one part of that prefix: fffe changes a bit of the marker,
// ffff:1 sets byte 11, and the leading 1 sets byte 7. None then matches another embedded form, so
// the a9fe:a9fe at the end is ignored and the result is open.
INSTANTIATE_TEST_SUITE_P(TranslatedV4, ReachOfTest,
                         ::testing::Values(AddressCase{"::ffff:0:169.254.169.254", closed},
                                           AddressCase{"::ffff:0:a9fe:0", closed},
                                           AddressCase{"::ffff:0:100.100.100.200", closed},
                                           AddressCase{"::ffff:0:169.255.0.0", open},
                                           AddressCase{"::ffff:0:93.184.216.34", open},
                                           // outside ::ffff:0:0:0/96
                                           AddressCase{"::fffe:0:a9fe:a9fe", open},
                                           AddressCase{"::ffff:1:a9fe:a9fe", open},
                                           AddressCase{"0:0:0:1:ffff:0:a9fe:a9fe", open}));

// Bytes 4 to 11 all have to be zero. The outside rows change byte 3 (9c), byte 11 (the 1 before
// a9fe) and byte 5 (the 2). A 1 in byte 5 would instead select the local-use prefix, which has its
// own rules and table.
INSTANTIATE_TEST_SUITE_P(Nat64WellKnown, ReachOfTest,
                         ::testing::Values(AddressCase{"64:ff9b::169.254.169.254", closed},
                                           AddressCase{"64:ff9b::a9fe:0", closed},
                                           AddressCase{"64:ff9b::100.100.100.200", closed},
                                           AddressCase{"64:ff9b::93.184.216.34", open},
                                           AddressCase{"64:ff9b::169.253.255.255", open},
                                           // outside 64:ff9b::/96
                                           AddressCase{"64:ff9c::a9fe:a9fe", open},
                                           AddressCase{"64:ff9b:0:0:0:1:a9fe:a9fe", open},
                                           AddressCase{"64:ff9b:2::a9fe:a9fe", open}));

// In 64:ff9b:1::/48 the address sits where a prefix of 48, 56, 64 or 96 bits
// puts it, bits 64 to 71 skipped: 169.254.169.254 at each of them.
INSTANTIATE_TEST_SUITE_P(
    Nat64LocalUse, ReachOfTest,
    ::testing::Values(AddressCase{"64:ff9b:1:a9fe:a9:fe00::", closed},    // /48
                      AddressCase{"64:ff9b:1:a9:fe:a9fe::", closed},      // /56
                      AddressCase{"64:ff9b:1:0:a9:fea9:fe00:0", closed},  // /64
                      AddressCase{"64:ff9b:1::169.254.169.254", closed},  // /96
                      AddressCase{"64:ff9b:1:6464:64:c800::", closed},    // /48, 100.100.100.200
                      // 93.184.216.34 at the /48 and /96 places; no place refused
                      AddressCase{"64:ff9b:1:5db8:d8:2200::", open},
                      AddressCase{"64:ff9b:1::93.184.216.34", open},
                      // the u bits are not part of the address: a9fe spans them here
                      AddressCase{"64:ff9b:1:0:a9fe::", open},
                      // the padding of one place reads as 0.0.0.0/8 at another; only
                      // an address with nothing but such places is taken for 0.0.0.0/8
                      AddressCase{"64:ff9b:1::", loopback}, AddressCase{"64:ff9b:1::5", loopback},
                      AddressCase{"64:ff9b:1::10.0.0.1", privateNet}));

INSTANTIATE_TEST_SUITE_P(
    SixToFour, ReachOfTest,
    ::testing::Values(
        AddressCase{"2002:a9fe:a9fe::", closed}, AddressCase{"2002:a9fe:1::1", closed},
        AddressCase{"2002:a9fe:ffff:ffff:ffff:ffff:ffff:ffff", closed},
        AddressCase{"2002:6464:64c8::1", closed}, AddressCase{"2002:5db8:d822::1", open},
        AddressCase{"2002:a9fd:ffff::", open}, AddressCase{"2002:a9ff::", open},
        // outside 2002::/16
        AddressCase{"2003:a9fe:a9fe::", open}, AddressCase{"2001:a9fe:a9fe::", open}));

// Loopback and the unspecified ranges reach this host: every IPv4 address of
// 127/8 and 0/8, and ::1 and ::, in each form a translator or tunnel
// unwraps.
INSTANTIATE_TEST_SUITE_P(
    Loopback, ReachOfTest,
    ::testing::Values(AddressCase{"127.0.0.1", loopback}, AddressCase{"127.255.255.254", loopback},
                      AddressCase{"127.0.0.0", loopback}, AddressCase{"0.0.0.0", loopback},
                      AddressCase{"0.255.255.255", loopback}, AddressCase{"::1", loopback},
                      AddressCase{"::", loopback}, AddressCase{"::ffff:127.0.0.1", loopback},
                      AddressCase{"::ffff:0.0.0.0", loopback},
                      AddressCase{"::ffff:0:127.0.0.1", loopback},
                      AddressCase{"::127.0.0.1", loopback},
                      AddressCase{"64:ff9b::127.0.0.1", loopback},
                      AddressCase{"64:ff9b:1::127.0.0.1", loopback},
                      AddressCase{"64:ff9b:1:7f00:0:100::", loopback},  // /48
                      AddressCase{"2002:7f00:1::1", loopback},
                      // just outside on either side
                      AddressCase{"126.255.255.255", open}, AddressCase{"128.0.0.0", open},
                      AddressCase{"1.0.0.0", open}, AddressCase{"::ffff:128.0.0.1", open},
                      AddressCase{"2002:8000:1::1", open}));

// The private ranges, each with its edges and its neighbours outside.
INSTANTIATE_TEST_SUITE_P(
    Private, ReachOfTest,
    ::testing::Values(
        AddressCase{"10.0.0.0", privateNet}, AddressCase{"10.255.255.255", privateNet},
        AddressCase{"9.255.255.255", open}, AddressCase{"11.0.0.0", open},
        AddressCase{"172.16.0.0", privateNet}, AddressCase{"172.31.255.255", privateNet},
        AddressCase{"172.15.255.255", open}, AddressCase{"172.32.0.0", open},
        AddressCase{"192.168.0.0", privateNet}, AddressCase{"192.168.255.255", privateNet},
        AddressCase{"192.167.255.255", open}, AddressCase{"192.169.0.0", open},
        AddressCase{"100.64.0.0", privateNet}, AddressCase{"100.127.255.255", privateNet},
        AddressCase{"100.63.255.255", open}, AddressCase{"100.128.0.0", open},
        AddressCase{"fc00::", privateNet}, AddressCase{"fd00::1", privateNet},
        AddressCase{"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", privateNet},
        AddressCase{"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", open}, AddressCase{"fe00::", open},
        AddressCase{"::ffff:10.1.2.3", privateNet}, AddressCase{"64:ff9b::192.168.1.1", privateNet},
        AddressCase{"2002:ac10:1::", privateNet}, AddressCase{"93.184.216.34", open},
        AddressCase{"2001:db8::1", open}));

// Every reach under every setting: closed whatever is allowed, loopback
// only when allowed, private unless refused.
TEST(MayConnectTo, FollowsTheSettings) {
  // Rows are filled by position, and the three flags share a type, so swapping two of them still
  // compiles. The order is loopback, private, then the expected answer.
  struct Case {
    const char* address;
    bool allowLoopback;
    bool allowPrivate;
    bool allowed;
  };
  const Case cases[] = {
      {"93.184.216.34", false, false, true},
      {"93.184.216.34", true, true, true},
      {"10.0.0.1", false, true, true},
      {"10.0.0.1", true, false, false},
      {"fd00::1", false, false, false},
      {"fd00::1", false, true, true},
      {"127.0.0.1", false, true, false},
      {"127.0.0.1", true, false, true},
      {"0.0.0.0", false, true, false},
      {"::1", false, true, false},
      {"::", true, true, true},
      {"::ffff:127.0.0.1", false, true, false},
      {"::ffff:127.0.0.1", true, true, true},
      {"169.254.169.254", true, true, false},
      {"fe80::1", true, true, false},
      {"100.100.100.200", true, true, false},
      {"fd00:ec2::254", true, true, false},
      {"::ffff:169.254.169.254", true, true, false},
  };
  // EXPECT rather than ASSERT in the body, so one failing row does not hide those after it.
  for (const Case& c : cases) {
    // Built anew for each row, so nothing carries over from the row before.
    FetchSettings settings;
    settings.AllowLoopback = c.allowLoopback;
    settings.AllowPrivate = c.allowPrivate;
    // The message includes both switches because the same address appears in several rows and
    // would not identify the failing one.
    EXPECT_EQ(mayConnectTo(boost::asio::ip::make_address(c.address), settings), c.allowed)
        << c.address << " loopback " << c.allowLoopback << " private " << c.allowPrivate;
  }
  // The defaults: loopback refused, private allowed.
  EXPECT_FALSE(mayConnectTo(boost::asio::ip::make_address("127.0.0.1"), FetchSettings{}));
  EXPECT_TRUE(mayConnectTo(boost::asio::ip::make_address("192.168.1.1"), FetchSettings{}));
}

TEST(AddressOf, ReadsBothFamiliesAndRefusesOthers) {
  // Zeroed first, so the fields left unset, such as the port, hold known values.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // inet_pton returns 1 only when it has parsed the text. It writes the bytes in network order,
  // the order in which addressOf copies them.
  ASSERT_EQ(inet_pton(AF_INET, "169.254.169.254", &in.sin_addr), 1);
  auto v4 = addressOf(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  // ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(v4.has_value());
  // Comparing the text also checks the byte order: reversed bytes would read 254.169.254.169.
  EXPECT_EQ(v4->to_string(), "169.254.169.254");
  // One byte short is refused before anything is copied, since addressOf copies a whole
  // sockaddr_in.
  EXPECT_FALSE(addressOf(reinterpret_cast<const sockaddr*>(&in), sizeof in - 1).has_value());

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:169.254.1.2", &in6.sin6_addr), 1);
  auto v6 = addressOf(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(v6.has_value());
  // The mapped address comes back as IPv6, and reachOf then unwraps it to 169.254.1.2. This is the
  // pairing a socket callback depends on: read the address, then judge it.
  EXPECT_EQ(static_cast<int>(reachOf(*v6)), static_cast<int>(closed));
  // A length that suits IPv4 is too short for IPv6 (16 bytes against 28 on Linux), so the limit
  // has to follow the family.
  EXPECT_FALSE(addressOf(reinterpret_cast<const sockaddr*>(&in6), sizeof(sockaddr_in)).has_value());

  // A sockaddr_un is longer than either IP form, so the length cannot be what makes the result
  // empty, only the family.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(addressOf(reinterpret_cast<const sockaddr*>(&un), sizeof un).has_value());
  // The null check comes before the family is read, so this call touches no memory.
  EXPECT_FALSE(addressOf(nullptr, 0).has_value());
}

}  // namespace
}  // namespace lumaro

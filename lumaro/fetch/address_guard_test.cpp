// Tests of the check made on every address a fetch is about to connect to.
#include "lumaro/fetch/address_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

namespace lumaro {
namespace {

struct AddressCase {
  const char* address;
  bool allowed;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.address; }

class MayConnectToTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(MayConnectToTest, Table) {
  const AddressCase& c = GetParam();
  EXPECT_EQ(mayConnectTo(boost::asio::ip::make_address(c.address)), c.allowed) << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    LinkLocalV4, MayConnectToTest,
    ::testing::Values(AddressCase{"169.254.0.0", false}, AddressCase{"169.254.169.254", false},
                      AddressCase{"169.254.255.255", false},
                      // just outside the range on either side
                      AddressCase{"169.253.255.255", true}, AddressCase{"169.255.0.0", true},
                      AddressCase{"168.254.1.1", true}, AddressCase{"170.254.1.1", true}));

INSTANTIATE_TEST_SUITE_P(
    LinkLocalV6, MayConnectToTest,
    ::testing::Values(AddressCase{"fe80::", false}, AddressCase{"fe80::1", false},
                      AddressCase{"fe80::1%1", false},
                      AddressCase{"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
                      AddressCase{"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
                      AddressCase{"fec0::", true}, AddressCase{"ff02::1", true}));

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
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->to_string(), "169.254.169.254");
  EXPECT_FALSE(addressOf(reinterpret_cast<const sockaddr*>(&in), sizeof in - 1).has_value());

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:169.254.1.2", &in6.sin6_addr), 1);
  auto v6 = addressOf(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(v6.has_value());
  EXPECT_FALSE(mayConnectTo(*v6));
  EXPECT_FALSE(addressOf(reinterpret_cast<const sockaddr*>(&in6), sizeof(sockaddr_in)).has_value());

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(addressOf(reinterpret_cast<const sockaddr*>(&un), sizeof un).has_value());
  EXPECT_FALSE(addressOf(nullptr, 0).has_value());
}

}  // namespace
}  // namespace lumaro

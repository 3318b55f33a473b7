#include "lumaro/observe/url_host.h"

#include <gtest/gtest.h>

#include "lumaro/limits.h"
#include "lumaro/observe/request_observer.h"

namespace lumaro {
namespace {

TEST(UrlHost, KeepsHostAndPortAndNeverPathQueryOrUser) {
  struct Case {
    std::string Url;
    std::string Host;
  };
  const std::vector<Case> cases = {
      {"http://example.com/a/b.webp?sig=secret", "example.com"},
      {"https://cdn.example.com:8443/x", "cdn.example.com:8443"},
      {"http://user:secret@example.com/p", "example.com"},
      {"http://a@b@example.com/p", "example.com"},
      {"http://example.com?sig=secret", "example.com"},
      {"http://example.com#frag", "example.com"},
      {"http://example.com\\secret", "example.com"},
      {"http://[::1]:8080/p", "[::1]:8080"},
      {"HTTP://EXAMPLE.com", "EXAMPLE.com"},
      {"ftp://files.example.com/secret", "files.example.com"},
      {"example.com/secret", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostOfUrl(c.Url), c.Host) << c.Url;
}

TEST(UrlHost, AHugeHostIsCut) {
  const std::string url = "http://" + std::string(70000, 'a') + "/p";
  EXPECT_EQ(hostOfUrl(url).size(), limits::maxLoggedHostBytes);
}

TEST(ClientAddress, AnIpv4ClientOfADualStackListenerShowsAsIpv4) {
  using boost::asio::ip::make_address;
  EXPECT_EQ(addressForLog(make_address("::ffff:192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(addressForLog(make_address("192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(addressForLog(make_address("2001:db8::1")), "2001:db8::1");
}

}  // namespace
}  // namespace lumaro

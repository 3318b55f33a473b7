// The proxy variables, upper case first, empty values passed over.
#include "tessik/client_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tessik {
namespace {

TEST(ProxySettingsFromEnvironment, PrefersUpperCaseAndSkipsEmptyValues) {
  // A null input stands for an unset variable, an empty string for one that is set but blank; the
  // lookup must pass over both.
  struct Case {
    const char* httpUpper;
    const char* httpLower;
    const char* noUpper;
    const char* noLower;
    ProxySettings expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, {"", ""}},
      {"http://a:1", "http://b:2", "x", "y", {"http://a:1", "x"}},
      {nullptr, "http://b:2", nullptr, "y", {"http://b:2", "y"}},
      {"", "http://b:2", "", "y", {"http://b:2", "y"}},
  };
  // The last argument of setenv lets a row replace the value an earlier row left behind.
  auto put = [](const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  };
  for (const auto& c : cases) {
    // All four are set or unset on each pass, so nothing from the previous row or the calling
    // shell reaches the lookup.
    put("HTTP_PROXY", c.httpUpper);
    put("http_proxy", c.httpLower);
    put("NO_PROXY", c.noUpper);
    put("no_proxy", c.noLower);
    const ProxySettings got = proxySettingsFromEnvironment();
    EXPECT_EQ(got.Url, c.expected.Url);
    EXPECT_EQ(got.NoProxy, c.expected.NoProxy);
  }
  // Unsets the variables without restoring their earlier values.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(name);
}

}  // namespace
}  // namespace tessik

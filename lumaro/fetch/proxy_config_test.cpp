// Tests of proxy selection from the environment's variables.
#include "lumaro/fetch/proxy_config.h"

#include <gtest/gtest.h>

#include <map>

namespace lumaro {
namespace {

// Checks the reading of the variables through a map that stands in for the process environment,
// and the choice by scheme through a ProxyEnv built by hand. Neither test therefore depends on
// what is set on the machine.
ProxyEnv readFrom(const std::map<std::string, std::string>& vars) {
  return readProxyEnv([&vars](const char* name) -> const char* {
    auto found = vars.find(name);
    // The pointer leads into the map's own string, which stays valid because vars outlives the
    // call and readProxyEnv copies the text before it returns.
    return found == vars.end() ? nullptr : found->second.c_str();
  });
}

TEST(ProxyConfigTest, ReadsUpperCaseFirstThenLowerCase) {
  struct Case {
    std::map<std::string, std::string> vars;
    ProxyEnv expected;
  } cases[] = {
      {{}, {"", "", ""}},
      {{{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:1"}}, {"up:1", "", ""}},
      {{{"http_proxy", "low:1"}}, {"low:1", "", ""}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "low:1"}}, {"low:1", "", ""}},
      {{{"HTTPS_PROXY", "up:2"}, {"https_proxy", "low:2"}}, {"", "up:2", ""}},
      {{{"https_proxy", "low:2"}}, {"", "low:2", ""}},
      {{{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}}, {"", "", "a.example"}},
      {{{"no_proxy", "b.example"}}, {"", "", "b.example"}},
      {{{"ALL_PROXY", "all:3"}, {"all_proxy", "all:4"}}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    ProxyEnv env = readFrom(c.vars);
    // Every row compares all three fields, so a value stored in the wrong one fails as well, such
    // as "up:2" turning up in HttpProxy.
    EXPECT_EQ(env.HttpProxy, c.expected.HttpProxy);
    EXPECT_EQ(env.HttpsProxy, c.expected.HttpsProxy);
    EXPECT_EQ(env.NoProxy, c.expected.NoProxy);
  }
}

TEST(ProxyConfigTest, ChoosesByScheme) {
  ProxyEnv env{"http-proxy:1", "https-proxy:2", "skip.example"};
  struct Case {
    const char* url;
    const char* proxy;
  } cases[] = {
      {"http://a.example/x", "http-proxy:1"},
      {"HTTP://a.example/x", "http-proxy:1"},
      {"https://a.example/x", "https-proxy:2"},
      {"ftp://a.example/x", ""},
      {"httpx://a.example/x", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    ProxyChoice choice = chooseProxy(env, c.url);
    EXPECT_EQ(choice.Proxy, c.proxy) << c.url;
    // NoProxy is passed on whatever the scheme, so the ftp and empty URLs carry it although they
    // get no proxy.
    EXPECT_EQ(choice.NoProxy, "skip.example") << c.url;
  }
  // https never falls back to the http proxy.
  EXPECT_EQ(chooseProxy(ProxyEnv{"http-proxy:1", "", ""}, "https://a/").Proxy, "");
}

}  // namespace
}  // namespace lumaro

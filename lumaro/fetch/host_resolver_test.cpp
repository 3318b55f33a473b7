// HostResolver: literals at once, names through the system resolver or a
// fake one, the cache's lifetime and bounds, and lookups that outlive it.
#include "lumaro/fetch/host_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumaro/limits.h"
#include "lumaro/testing/eventually.h"
#include "lumaro/testing/run_until.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;
using Endpoints = HostResolver::Endpoints;
using Answer = std::optional<Result<Endpoints>>;
using testing::runUntil;

// Asks for host:port and runs ioc until the answer came; checks on the way
// that done did not run inside resolve().
Result<Endpoints> resolveNow(asio::io_context& ioc, HostResolver& resolver, const std::string& host,
                             const std::string& port) {
  Answer answer;
  resolver.resolve(host, port, [&answer](Result<Endpoints> done) { answer = std::move(done); });
  EXPECT_FALSE(answer.has_value()) << "done ran inside resolve()";
  if (!runUntil(ioc, [&] { return answer.has_value(); })) return Error("no answer in time");
  return std::move(*answer);
}

std::string textOf(const Result<Endpoints>& answer) {
  if (!answer.ok()) return answer.error().message();
  std::string text;
  for (const auto& endpoint : *answer) {
    if (!text.empty()) text += " ";
    text += endpoint.address().to_string() + "/" + std::to_string(endpoint.port());
  }
  return text;
}

// A stand-in for getaddrinfo: counts its lookups, answers "name.test" with
// one address, fails any other name; with a gate, waits for it first.
struct FakeSystem {
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> mostRunning = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<void>> gate;
  std::shared_future<void> opened;

  void closeGate() {
    gate = std::make_shared<std::promise<void>>();
    opened = gate->get_future().share();
  }

  HostResolver::SystemLookup lookup() const {
    return [lookups = lookups, running = running, mostRunning = mostRunning, opened = opened](
               const std::string& host, unsigned short port) -> Result<Endpoints> {
      ++*lookups;
      const int now = ++*running;
      for (int most = *mostRunning; now > most && !mostRunning->compare_exchange_weak(most, now);) {
      }
      if (opened.valid()) opened.wait();
      --*running;
      if (!host.ends_with("name.test")) return Error("Could not resolve host: " + host);
      return Endpoints{{asio::ip::make_address("192.0.2.7"), port}};
    };
  }
};

struct LiteralCase {
  std::string host;
  std::string port;
  std::string expected;  // "address/port ...", or the error's text
};

TEST(HostResolver, LiteralsAreAnsweredWithoutALookup) {
  asio::io_context ioc;
  FakeSystem system;
  HostResolver resolver(ioc, std::chrono::hours(1), system.lookup());
  const std::vector<LiteralCase> cases = {
      {"127.0.0.1", "80", "127.0.0.1/80"},
      {"192.0.2.1", "080", "192.0.2.1/80"},
      {"[::1]", "8080", "::1/8080"},
      {"[::ffff:127.0.0.1]", "65535", "::ffff:127.0.0.1/65535"},
      {"[2001:DB8::1]", "1", "2001:db8::1/1"},
      {"[::1x]", "80", "Could not resolve host: [::1x]"},
      {"[127.0.0.1]", "80", "Could not resolve host: [127.0.0.1]"},
      {"[fe80::1%25lo]", "80", "Could not resolve host: [fe80::1%25lo]"},
      {"127.0.0.1", "65536", "invalid port: 65536"},
      {"127.0.0.1", "", "invalid port: "},
      {"127.0.0.1", "8o", "invalid port: 8o"},
  };
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    EXPECT_EQ(textOf(resolveNow(ioc, resolver, c.host, c.port)), c.expected);
  }
  EXPECT_EQ(*system.lookups, 0);
  EXPECT_EQ(resolver.knownCount(), 0u);
}

// Through getaddrinfo: /etc/hosts holds "localhost"; ".invalid" is never a
// name (RFC 6761), and its failure reads as libcurl's does.
TEST(HostResolver, NamesGoThroughTheSystemResolver) {
  asio::io_context ioc;
  HostResolver resolver(ioc);
  Result<Endpoints> local = resolveNow(ioc, resolver, "localhost", "8080");
  ASSERT_TRUE(local.ok()) << local.error().message();
  ASSERT_FALSE(local->empty());
  for (const auto& endpoint : *local) {
    EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
    EXPECT_EQ(endpoint.port(), 8080);
  }
  EXPECT_EQ(textOf(resolveNow(ioc, resolver, "nowhere.invalid", "80")),
            "Could not resolve host: nowhere.invalid");
  EXPECT_EQ(resolver.knownCount(), 1u);
}

struct LifetimeCase {
  std::chrono::milliseconds lifetime;
  int lookupsForThree;  // lookups made for three resolves of one name in a row
};

TEST(HostResolver, AnswersAreReusedWithinTheirLifetimeOnly) {
  const std::vector<LifetimeCase> cases = {
      {std::chrono::hours(1), 1},
      {std::chrono::milliseconds(0), 3},
  };
  for (const LifetimeCase& c : cases) {
    SCOPED_TRACE(c.lifetime.count());
    asio::io_context ioc;
    FakeSystem system;
    HostResolver resolver(ioc, c.lifetime, system.lookup());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(textOf(resolveNow(ioc, resolver, "name.test", "81")), "192.0.2.7/81");
    }
    EXPECT_EQ(*system.lookups, c.lookupsForThree);
    // Another port is another name to keep.
    EXPECT_EQ(textOf(resolveNow(ioc, resolver, "name.test", "82")), "192.0.2.7/82");
    EXPECT_EQ(*system.lookups, c.lookupsForThree + 1);
  }
}

TEST(HostResolver, ForgottenAndFailedNamesAreLookedUpAgain) {
  asio::io_context ioc;
  FakeSystem system;
  HostResolver resolver(ioc, std::chrono::hours(1), system.lookup());
  ASSERT_TRUE(resolveNow(ioc, resolver, "name.test", "80").ok());
  resolver.forget("name.test", "80");
  ASSERT_TRUE(resolveNow(ioc, resolver, "name.test", "80").ok());
  EXPECT_EQ(*system.lookups, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(textOf(resolveNow(ioc, resolver, "other.example", "80")),
              "Could not resolve host: other.example");
  }
  EXPECT_EQ(*system.lookups, 4);
  resolver.forgetAll();
  EXPECT_EQ(resolver.knownCount(), 0u);
}

// Resolves that arrive while a name is looked up wait for that one lookup;
// distinct names beyond the bound wait their turn, and all are answered.
TEST(HostResolver, LookupsAreSharedAndBoundedInNumber) {
  asio::io_context ioc;
  FakeSystem system;
  system.closeGate();
  HostResolver resolver(ioc, std::chrono::hours(1), system.lookup());
  const int names = static_cast<int>(limits::maxHostLookupsInFlight) + 4;
  int answered = 0;
  for (int i = 0; i < names; ++i) {
    for (int again = 0; again < 2; ++again) {
      resolver.resolve(std::to_string(i) + ".name.test", "80", [&answered](Result<Endpoints> got) {
        EXPECT_TRUE(got.ok());
        ++answered;
      });
    }
  }
  EXPECT_TRUE(runUntil(
      ioc, [&] { return *system.running == static_cast<int>(limits::maxHostLookupsInFlight); }));
  system.gate->set_value();
  EXPECT_TRUE(runUntil(ioc, [&] { return answered == 2 * names; }));
  EXPECT_EQ(*system.lookups, names);
  EXPECT_EQ(*system.mostRunning, static_cast<int>(limits::maxHostLookupsInFlight));
  EXPECT_EQ(resolver.knownCount(), static_cast<std::size_t>(names));
}

TEST(HostResolver, KeepsAtMostItsBoundOfNames) {
  asio::io_context ioc;
  FakeSystem system;
  HostResolver resolver(ioc, std::chrono::hours(1), system.lookup());
  for (std::size_t i = 0; i <= limits::maxResolvedHosts; ++i) {
    ASSERT_TRUE(resolveNow(ioc, resolver, std::to_string(i) + ".name.test", "80").ok());
  }
  EXPECT_EQ(resolver.knownCount(), limits::maxResolvedHosts);
  // The newest is kept; the one nearest its end, the first, made room.
  const int before = *system.lookups;
  ASSERT_TRUE(
      resolveNow(ioc, resolver, std::to_string(limits::maxResolvedHosts) + ".name.test", "80")
          .ok());
  EXPECT_EQ(*system.lookups, before);
  ASSERT_TRUE(resolveNow(ioc, resolver, "0.name.test", "80").ok());
  EXPECT_EQ(*system.lookups, before + 1);
}

// A resolver destroyed with a lookup running, and with an answer already
// posted, calls neither done; the lookup thread finishes on its own.
TEST(HostResolver, DestroyedWithLookupsPendingDropsTheirDone) {
  asio::io_context ioc;
  FakeSystem system;
  system.closeGate();
  int called = 0;
  {
    HostResolver resolver(ioc, std::chrono::hours(1), system.lookup());
    resolver.resolve("name.test", "80", [&called](Result<Endpoints>) { ++called; });
    resolver.resolve("127.0.0.1", "80", [&called](Result<Endpoints>) { ++called; });
    // Waited for without running ioc, where the literal's answer waits.
    EXPECT_TRUE(testing::eventually([&] { return *system.running == 1; }));
  }
  system.gate->set_value();
  EXPECT_TRUE(runUntil(ioc, [&] { return *system.running == 0; }));
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(called, 0);
}

}  // namespace
}  // namespace lumaro

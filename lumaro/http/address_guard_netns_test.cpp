// End-to-end tests of the address guard, through the Fetcher and the whole
// service. All but the plain loopback one run in a child process with a
// network namespace of its own that owns a link-local address, so that no
// packet to such an address can ever reach this machine's real interfaces;
// a mount namespace lets the child give a host name a link-local address
// without touching the real hosts file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lumaro/answer.h"
#include "lumaro/fetch/fetcher.h"
#include "lumaro/http/server.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"
#include "lumaro/testing/loopback_fetching.h"

namespace lumaro {
namespace {

using testing::FakeUpstream;
using testing::SeenRequest;
using testing::UpstreamReply;

// Set in the child that runs inside the namespaces.
constexpr const char* insideVariable = "LUMARO_GUARD_TEST_INSIDE_NAMESPACE";
// The cloud metadata address, owned by the namespace's loopback device.
constexpr const char* metadataIp = "169.254.169.254";
constexpr const char* metadataName = "metadata.guard.test";
// Names outside ASCII, by their IDNA forms in the hosts file: one for the
// metadata address, one for loopback.
constexpr const char* metadataIdnName = "b\u00fccher.metadata.guard.test";
constexpr const char* loopbackIdnName = "b\u00fccher.guard.test";
constexpr const char* loopbackIdnAscii = "xn--bcher-kva.guard.test";
// An address of the public internet and a private one, both owned by the
// namespace's loopback device, with names for them and for loopback.
constexpr const char* publicIp = "198.51.100.7";
constexpr const char* privateIp = "10.11.12.13";
constexpr const char* privateName = "private.guard.test";
constexpr const char* loopbackName = "loop.guard.test";
// What the child exits with when the namespaces cannot be made.
constexpr int cannotIsolate = 77;

bool insideNamespace() { return std::getenv(insideVariable) != nullptr; }

// Runs the current test again in a child with its own network and mount
// namespaces; returns its exit status, or cannotIsolate.
int rerunIsolated() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  pid_t child = ::fork();
  if (child < 0) return cannotIsolate;
  if (child == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(cannotIsolate);
    // Mounts made in the child must not spread back to the real system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(cannotIsolate);
    ::setenv(insideVariable, "1", 1);
    char* argv[] = {const_cast<char*>("lumaro_test"), filter.data(), nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(cannotIsolate);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return cannotIsolate;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives the loopback device one more IPv4 address, under label.
bool addAlias(int fd, const char* label, const char* ip) {
  ifreq alias{};
  std::strncpy(alias.ifr_name, label, IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &in->sin_addr);
  return ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
}

// In the fresh namespace: loopback up, with the metadata, public and private
// addresses beside 127.0.0.1, and names resolving to them.
::testing::AssertionResult prepareNamespace() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return ::testing::AssertionFailure() << "socket: " << std::strerror(errno);
  ifreq up{};
  std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
  up.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  bool ok = ::ioctl(fd, SIOCSIFFLAGS, &up) == 0 && addAlias(fd, "lo:1", metadataIp) &&
            addAlias(fd, "lo:2", publicIp) && addAlias(fd, "lo:3", privateIp);
  int saved = errno;
  ::close(fd);
  if (!ok) return ::testing::AssertionFailure() << "ioctl: " << std::strerror(saved);

  char hostsPath[] = "/tmp/lumaro-guard-hosts-XXXXXX";
  int hostsFd = ::mkstemp(hostsPath);
  if (hostsFd < 0) return ::testing::AssertionFailure() << "mkstemp: " << std::strerror(errno);
  std::string hosts = std::string("127.0.0.1 localhost ") + loopbackIdnAscii + " " + loopbackName +
                      "\n" + metadataIp + " " + metadataName +
                      " xn--bcher-kva.metadata.guard.test\n" + privateIp + " " + privateName + "\n";
  ok = ::write(hostsFd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
  ::close(hostsFd);
  ok = ok && ::mount(hostsPath, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  saved = errno;
  ::unlink(hostsPath);
  if (!ok) return ::testing::AssertionFailure() << "hosts file: " << std::strerror(saved);
  return ::testing::AssertionSuccess();
}

std::string resolve(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
  ::freeaddrinfo(found);
  return text;
}

// True when a plain TCP connection to ip:port is accepted.
bool connectsDirectly(const char* ip, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  // Waits for the server to see the connection, so that it is counted.
  char byte = 0;
  constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (ok) {
    ok = ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()) &&
         ::recv(fd, &byte, 1, 0) == 1;
  }
  ::close(fd);
  return ok;
}

// The tests' allowed upstreams and proxies listen on loopback, unless a test
// says otherwise.
FetchOutcome fetchOnce(const std::string& url, ProxyEnv proxies = {},
                       FetchSettings settings = testing::loopbackFetching()) {
  boost::asio::io_context ioc;
  FetchOutcome result;
  bool arrived = false;
  {
    Fetcher fetcher(ioc, std::move(proxies), 4, nullptr, settings);
    fetcher.get(
        url,
        [&result, &arrived](FetchOutcome outcome) {
          result = std::move(outcome);
          arrived = true;
        },
        nullptr);
    // Until the outcome, not until the io_context runs dry: a pooled
    // connection is work for it while it idles.
    while (!arrived && ioc.run_one() > 0) {
    }
  }
  return result;
}

UpstreamReply answer(int status, std::string body, testing::HeaderList headers = {}) {
  UpstreamReply reply;
  reply.StatusCode = status;
  reply.Body = std::move(body);
  reply.Headers = std::move(headers);
  return reply;
}

class AddressGuardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (insideNamespace()) {
      ASSERT_TRUE(prepareNamespace());
      return;
    }
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to create a network namespace that owns " << metadataIp;
    }
    int status = rerunIsolated();
    if (status == cannotIsolate) {
      GTEST_SKIP() << "cannot create network and mount namespaces (unshare failed)";
    }
    EXPECT_EQ(status, 0) << "the run inside the namespace failed; its output is above";
    isolatedRunDone_ = true;
  }
  bool isolatedRunDone_ = false;
};

// A link-local target is refused however the fetch gets there, and the
// metadata server never sees a connection; loopback stays reachable.
TEST_F(AddressGuardEndToEnd, LinkLocalTargetsAreNeverConnected) {
  if (isolatedRunDone_) return;
  FakeUpstream metadata([](const SeenRequest&) { return answer(200, "secret-credentials"); },
                        metadataIp);
  const std::string port = std::to_string(metadata.port());
  const std::string literal = std::string("http://") + metadataIp + ":" + port + "/latest";
  FakeUpstream allowed([&](const SeenRequest& seen) {
    if (seen.Target == "/to-literal") return answer(302, "", {{"Location", literal}});
    if (seen.Target == "/to-name") {
      return answer(307, "", {{"Location", std::string("http://") + metadataName + ":" + port}});
    }
    return answer(200, "picture", {{"Content-Type", "image/png"}});
  });
  // The namespace is as the test needs it: the name resolves, and the
  // metadata server answers whoever does connect, so a missing check shows.
  ASSERT_EQ(resolve(metadataName), metadataIp);
  ASSERT_TRUE(connectsDirectly(metadataIp, metadata.port()));
  FetchOutcome loopback = fetchOnce(allowed.url("/plain"));
  ASSERT_FALSE(loopback.Failure.has_value()) << loopback.Detail->message();
  // A name outside ASCII is looked up, and its address checked, by its
  // IDNA form.
  const std::string allowedPort = std::to_string(allowed.port());
  const std::string idnUrl =
      std::string("http://") + loopbackIdnName + ":" + allowedPort + "/plain";
  FetchOutcome idn = fetchOnce(idnUrl);
  ASSERT_FALSE(idn.Failure.has_value()) << idn.Detail->message();
  EXPECT_EQ(idn.Body, "picture");
  EXPECT_EQ(allowed.requests().back().header("Host"),
            std::string(loopbackIdnAscii) + ":" + allowedPort);
  struct Case {
    std::string what;
    std::string url;
    std::string refused;  // the address named in the failure
  };
  const std::vector<Case> cases = {
      {"literal address", literal, metadataIp},
      {"IPv4-mapped literal", "http://[::ffff:" + std::string(metadataIp) + "]:" + port + "/",
       std::string("::ffff:") + metadataIp},
      {"host name", std::string("http://") + metadataName + ":" + port + "/latest", metadataIp},
      {"redirect to the address", allowed.url("/to-literal"), metadataIp},
      {"redirect to the name", allowed.url("/to-name"), metadataIp},
      {"host name outside ASCII", std::string("http://") + metadataIdnName + ":" + port + "/",
       metadataIp},
      {"IPv4-compatible literal", "http://[::169.254.169.254]:" + port + "/", "::169.254.169.254"},
      {"SIIT literal", "http://[::ffff:0:169.254.169.254]:" + port + "/", "::ffff:0:a9fe:a9fe"},
      {"NAT64 literal", "http://[64:ff9b::169.254.169.254]:" + port + "/", "64:ff9b::a9fe:a9fe"},
      {"NAT64 local-use literal", "http://[64:ff9b:1::169.254.169.254]:" + port + "/",
       "64:ff9b:1::a9fe:a9fe"},
      {"6to4 literal", "http://[2002:a9fe:a9fe::1]:" + port + "/", "2002:a9fe:a9fe::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.url);
    FetchOutcome outcome = fetchOnce(c.url);
    ASSERT_TRUE(outcome.Failure.has_value()) << "fetched: " << outcome.Body;
    EXPECT_EQ(*outcome.Failure, FetchFailure::noAnswer);
    ASSERT_TRUE(outcome.Detail.has_value());
    EXPECT_EQ(outcome.Detail->message(),
              "refused to connect to " + c.refused + ": link-local or metadata address");
  }

  ServerOptions options{1, 1};
  options.Fetching = testing::loopbackFetching();
  auto server = startServer("127.0.0.1", 0, options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + " through the service: " + c.url);
    auto response =
        testing::postOnce((*server)->port(), "/process", R"({"img":")" + c.url + R"("})");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->StatusCode, 400);
    EXPECT_EQ(response->Body, std::string(fetchFailedText) + "\n");
  }
  auto fine = testing::postOnce((*server)->port(), "/process",
                                R"({"img":")" + allowed.url("/plain") + R"("})");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->StatusCode, 200);
  EXPECT_EQ(fine->Body, "picture");
  auto fineIdn = testing::postOnce((*server)->port(), "/process", R"({"img":")" + idnUrl + R"("})");
  ASSERT_TRUE(fineIdn.has_value());
  EXPECT_EQ(fineIdn->StatusCode, 200);
  EXPECT_EQ(fineIdn->Body, "picture");
  EXPECT_EQ(allowed.requests().back().header("Host"),
            std::string(loopbackIdnAscii) + ":" + allowedPort);
  EXPECT_EQ(metadata.connectionCount(), 1) << "only the test's own direct connection";
}

// With a proxy the proxy makes the connection, so only its address is
// checked: an allowed proxy is asked for a link-local URL, and a proxy at a
// link-local address is refused.
TEST_F(AddressGuardEndToEnd, WithAProxyOnlyTheProxyAddressIsChecked) {
  if (isolatedRunDone_) return;
  FakeUpstream proxy([](const SeenRequest&) { return answer(200, "from the proxy"); });
  ProxyEnv viaLoopback;
  viaLoopback.HttpProxy = proxy.url("");
  const std::string target = std::string("http://") + metadataIp + "/latest";
  FetchOutcome proxied = fetchOnce(target, viaLoopback);
  ASSERT_FALSE(proxied.Failure.has_value()) << proxied.Detail->message();
  EXPECT_EQ(proxied.Body, "from the proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].Target, target);

  FakeUpstream linkLocalProxy([](const SeenRequest&) { return answer(200, "must not be read"); },
                              metadataIp);
  ProxyEnv viaLinkLocal;
  viaLinkLocal.HttpProxy = linkLocalProxy.url("");
  FetchOutcome refused = fetchOnce("http://127.0.0.1:1/x", viaLinkLocal);
  ASSERT_TRUE(refused.Failure.has_value()) << "fetched: " << refused.Body;
  EXPECT_EQ(refused.Detail->message(), std::string("refused to connect to ") + metadataIp +
                                           ": link-local or metadata address");
  EXPECT_EQ(linkLocalProxy.connectionCount(), 0);
}

}  // namespace
}  // namespace lumaro

namespace lumaro {
namespace {

std::string reply(const std::string& url, FetchSettings settings) {
  FetchOutcome outcome = fetchOnce(url, {}, settings);
  if (outcome.Failure) return "failed: " + (outcome.Detail ? outcome.Detail->message() : "");
  return outcome.Body;
}

// Everything that reaches this host is refused by default, whatever form the
// URL gives it, and fetched once an operator allows loopback.
TEST_F(AddressGuardEndToEnd, LoopbackIsRefusedInEveryFormUnlessAllowed) {
  if (isolatedRunDone_) return;
  FakeUpstream local([](const SeenRequest&) { return answer(200, "loopback-only"); });
  const std::string port = std::to_string(local.port());
  FakeUpstream publicSide(
      [&](const SeenRequest& seen) {
        if (seen.Target == "/to-literal") {
          return answer(302, "", {{"Location", "http://127.0.0.1:" + port + "/"}});
        }
        if (seen.Target == "/to-localhost") {
          return answer(301, "", {{"Location", "http://localhost:" + port + "/"}});
        }
        if (seen.Target == "/to-zero") {
          return answer(307, "", {{"Location", "http://0:" + port + "/"}});
        }
        return answer(200, "public");
      },
      publicIp);
  ASSERT_EQ(resolve(loopbackName), "127.0.0.1");
  ASSERT_EQ(reply(publicSide.url("/"), FetchSettings{}), "public");
  struct Case {
    std::string what;
    std::string url;
    bool listens;  // with loopback allowed, the fetch reaches the loopback upstream
  };
  const std::vector<Case> cases = {
      {"literal", "http://127.0.0.1:" + port + "/", true},
      {"another loopback address", "http://127.0.0.2:" + port + "/", false},
      {"short form", "http://127.1:" + port + "/", true},
      {"octal", "http://0177.0.0.1:" + port + "/", true},
      {"hexadecimal", "http://0x7f000001:" + port + "/", true},
      {"one decimal number", "http://2130706433:" + port + "/", true},
      {"zero", "http://0:" + port + "/", true},
      {"the any-address", "http://0.0.0.0:" + port + "/", true},
      {"IPv4-mapped", "http://[::ffff:127.0.0.1]:" + port + "/", true},
      {"IPv6 loopback", "http://[::1]:" + port + "/", false},
      {"IPv6 any-address", "http://[::]:" + port + "/", false},
      {"NAT64", "http://[64:ff9b::127.0.0.1]:" + port + "/", false},
      {"6to4", "http://[2002:7f00:1::1]:" + port + "/", false},
      {"localhost", "http://localhost:" + port + "/", true},
      {"a name in the hosts file", std::string("http://") + loopbackName + ":" + port + "/", true},
      {"redirect to the literal", publicSide.url("/to-literal"), true},
      {"redirect to localhost", publicSide.url("/to-localhost"), true},
      {"redirect to zero", publicSide.url("/to-zero"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.url);
    FetchOutcome outcome = fetchOnce(c.url, {}, FetchSettings{});
    ASSERT_TRUE(outcome.Failure.has_value()) << "fetched: " << outcome.Body;
    EXPECT_EQ(*outcome.Failure, FetchFailure::noAnswer);
    ASSERT_TRUE(outcome.Detail.has_value());
    EXPECT_TRUE(outcome.Detail->message().starts_with("refused to connect to ") &&
                outcome.Detail->message().ends_with(": loopback or unspecified address"))
        << outcome.Detail->message();
  }
  EXPECT_EQ(local.connectionCount(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + " with loopback allowed: " + c.url);
    std::string got = reply(c.url, testing::loopbackFetching());
    if (c.listens) {
      EXPECT_EQ(got, "loopback-only");
    } else {
      EXPECT_TRUE(got.starts_with("failed: ")) << got;
      EXPECT_EQ(got.find("refused to connect"), std::string::npos) << got;
    }
  }

  auto refusing = startServer("127.0.0.1", 0, ServerOptions{1, 1});
  ASSERT_TRUE(refusing.ok()) << refusing.error().message();
  const int before = local.connectionCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + " through the service: " + c.url);
    auto response =
        testing::postOnce((*refusing)->port(), "/process", R"({"img":")" + c.url + R"("})");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->StatusCode, 400);
    EXPECT_EQ(response->Body, std::string(fetchFailedText) + "\n");
  }
  EXPECT_EQ(local.connectionCount(), before);
  ServerOptions allowing{1, 1};
  allowing.Fetching = testing::loopbackFetching();
  auto serving = startServer("127.0.0.1", 0, allowing);
  ASSERT_TRUE(serving.ok()) << serving.error().message();
  for (const Case& c : cases) {
    if (!c.listens) continue;
    SCOPED_TRACE(c.what + " through the service, loopback allowed: " + c.url);
    auto response =
        testing::postOnce((*serving)->port(), "/process", R"({"img":")" + c.url + R"("})");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->StatusCode, 200);
    EXPECT_EQ(response->Body, "loopback-only");
  }
}

// Private ranges are fetched by default and refused, in every form, once an
// operator says so.
TEST_F(AddressGuardEndToEnd, PrivateRangesAreRefusedWhenNotAllowed) {
  if (isolatedRunDone_) return;
  FakeUpstream privateSide([](const SeenRequest&) { return answer(200, "private"); }, privateIp);
  const std::string port = std::to_string(privateSide.port());
  FakeUpstream publicSide(
      [&](const SeenRequest&) {
        return answer(302, "", {{"Location", std::string("http://") + privateIp + ":" + port}});
      },
      publicIp);
  ASSERT_EQ(resolve(privateName), privateIp);
  const std::vector<std::string> urls = {
      std::string("http://") + privateIp + ":" + port + "/",
      "http://[::ffff:" + std::string(privateIp) + "]:" + port + "/",
      std::string("http://") + privateName + ":" + port + "/",
      publicSide.url("/to-private"),
  };
  FetchSettings refusing;
  refusing.AllowPrivate = false;
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(reply(url, FetchSettings{}), "private");
    const int before = privateSide.connectionCount();
    std::string got = reply(url, refusing);
    EXPECT_TRUE(got.starts_with("failed: refused to connect to ") &&
                got.ends_with(": private address"))
        << got;
    EXPECT_EQ(privateSide.connectionCount(), before);
  }
  ServerOptions options{1, 1};
  options.Fetching = refusing;
  auto server = startServer("127.0.0.1", 0, options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  for (const std::string& url : urls) {
    SCOPED_TRACE(url + " through the service");
    auto response = testing::postOnce((*server)->port(), "/process", R"({"img":")" + url + R"("})");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->StatusCode, 400);
    EXPECT_EQ(response->Body, std::string(fetchFailedText) + "\n");
  }
}

}  // namespace
}  // namespace lumaro

namespace lumaro {
namespace {

// Without any namespace: the service refuses its own host by default, and
// serves a loopback upstream once allowed.
TEST(LoopbackGuard, TheServiceRefusesALoopbackUpstreamUnlessAllowed) {
  FakeUpstream local([](const SeenRequest&) { return answer(200, "loopback-only"); });
  const std::string body = R"({"img":")" + local.url("/") + R"("})";
  auto refusing = startServer("127.0.0.1", 0, ServerOptions{1, 1});
  ASSERT_TRUE(refusing.ok()) << refusing.error().message();
  auto refused = testing::postOnce((*refusing)->port(), "/process", body);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->StatusCode, 400);
  EXPECT_EQ(refused->Body, std::string(fetchFailedText) + "\n");
  EXPECT_EQ(local.connectionCount(), 0);

  ServerOptions allowing{1, 1};
  allowing.Fetching = testing::loopbackFetching();
  auto serving = startServer("127.0.0.1", 0, allowing);
  ASSERT_TRUE(serving.ok()) << serving.error().message();
  auto served = testing::postOnce((*serving)->port(), "/process", body);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->StatusCode, 200);
  EXPECT_EQ(served->Body, "loopback-only");
}

}  // namespace
}  // namespace lumaro

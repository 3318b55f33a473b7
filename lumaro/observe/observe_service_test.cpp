// The log, the metrics and the admin routes of the whole service in-process,
// against fake upstreams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "lumaro/convert/testing/webp_fixtures.h"
#include "lumaro/http/server.h"
#include "lumaro/http/service_test_support.h"
#include "lumaro/testing/fake_upstream.h"
#include "lumaro/testing/http_client.h"

namespace lumaro {
namespace {

namespace json = boost::json;
using testing::eventually;
using testing::FakeUpstream;
using testing::imgBody;
using testing::postOnce;
using testing::RawResponse;
using testing::SeenRequest;
using testing::TestConnection;
using testing::UpstreamReply;

// What the server's log writer was handed, split into lines.
class CollectedLog {
 public:
  LogWriter writer() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines_.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      }
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The parsed lines whose event is event.
  std::vector<json::object> events(std::string_view event) const {
    std::vector<json::object> found;
    for (const std::string& line : lines()) {
      json::object parsed = json::parse(line).as_object();
      if (parsed.at("event").as_string() == event) found.push_back(std::move(parsed));
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

UpstreamReply reply(int status, std::string contentType, std::string body) {
  UpstreamReply r;
  r.StatusCode = status;
  if (!contentType.empty()) r.Headers = {{"Content-Type", std::move(contentType)}};
  r.Body = std::move(body);
  return r;
}

UpstreamReply scripted(const SeenRequest& request) {
  const std::string& path = request.Target;
  if (path.starts_with("/hop/")) {
    const int left = std::atoi(path.c_str() + 5);
    UpstreamReply moved = reply(302, "", "moved");
    moved.Headers = {{"Location", "/hop/" + std::to_string(left - 1) + "?sig=s3cret"}};
    return moved;
  }
  if (path.starts_with("/cut")) {
    UpstreamReply cut;
    cut.UseRaw = true;
    cut.Raw = "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 1000\r\n\r\nGIF89a";
    return cut;
  }
  if (path.starts_with("/huge-head")) {
    UpstreamReply huge = reply(200, "image/gif", "GIF89a");
    huge.Headers.emplace_back("X-Padding", std::string(300 * 1024, 'p'));
    return huge;
  }
  if (path.starts_with("/broken.webp")) {
    return reply(200, "image/webp", testing::riff({testing::chunk("JUNK", "not a picture")}));
  }
  if (path.starts_with("/lossless.webp")) {
    return reply(200, "image/webp",
                 testing::encodeWithCwebp(testing::makeNoise(8, 8, false), {"-lossless"}));
  }
  if (path.starts_with("/cat.gif")) return reply(200, "image/gif", "GIF89a-picture");
  if (path.starts_with("/slow")) {
    UpstreamReply slow = reply(200, "image/gif", "GIF89a-slow");
    slow.Held = true;
    return slow;
  }
  return reply(404, "text/plain", "no such fixture");
}

// A port on loopback that nothing listens on.
unsigned short closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::optional<RawResponse> adminGet(unsigned short port, std::string_view path) {
  TestConnection connection(port);
  if (!connection.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: admin\r\n\r\n")) {
    return std::nullopt;
  }
  return connection.read();
}

// The text of the error answer a failure of this status and cause gets.
std::string answerTextFor(int status, const std::string& cause) {
  if (status == 500)
    return cause == "closed_early" ? "Failed to read image" : "Failed to decode WebP";
  return cause == "upstream_status" ? "Image URL returned non-200" : "Failed to fetch image";
}

// The value of the sample whose line starts with series, or empty.
std::optional<std::string> sampleOf(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = at + series.size() + 2;
  return text.substr(begin, text.find('\n', begin) - begin);
}

class ObserveTest : public ::testing::Test {
 protected:
  // The service logging at level, with an admin listener when asked; tweak
  // changes the options further.
  std::unique_ptr<RunningServer> start(LogLevel level, bool admin = false,
                                       const std::function<void(ServerOptions&)>& tweak = {}) {
    ServerOptions options{2, 1};
    options.DrainBound = std::chrono::seconds(10);
    options.Log = level;
    options.LogTo = log_.writer();
    options.Fetching.AllowLoopback = true;
    if (admin) options.AdminListen = ListenAddress{"127.0.0.1", 0};
    if (tweak) tweak(options);
    return testing::startTestServer(options);
  }

  std::optional<RawResponse> post(RunningServer& server, const std::string& url) {
    return postOnce(server.port(), "/process", imgBody(url));
  }

  FakeUpstream upstream_{&scripted};
  CollectedLog log_;
};

TEST_F(ObserveTest, EachFailureGetsOneErrorLineWhoseCauseTellsItApart) {
  struct Case {
    std::string Name;
    std::string Url;
    int Status;
    std::string Cause;
    std::string Host;
  };
  const unsigned short refused = closedPort();
  const std::string upstreamHost = "127.0.0.1:" + std::to_string(upstream_.port());
  const std::vector<Case> cases = {
      {"unresolvable host", "http://no-such-host.invalid/secret/cat.gif?sig=s3cret", 400, "resolve",
       "no-such-host.invalid"},
      {"refused port", "http://127.0.0.1:" + std::to_string(refused) + "/secret/a.gif?sig=s3cret",
       400, "connect_refused", "127.0.0.1:" + std::to_string(refused)},
      {"guarded address", "http://user:pass@169.254.169.254/secret/meta?sig=s3cret", 400,
       "guarded_address", "169.254.169.254"},
      {"ten redirects", upstream_.url("/hop/20?sig=s3cret"), 400, "redirect_limit", upstreamHost},
      {"upstream 404", upstream_.url("/secret/missing.gif?sig=s3cret"), 400, "upstream_status",
       upstreamHost},
      {"closing mid-body", upstream_.url("/cut?sig=s3cret"), 500, "closed_early", upstreamHost},
      {"broken WebP", upstream_.url("/broken.webp?sig=s3cret"), 500, "webp_container",
       upstreamHost},
      {"huge upstream head", upstream_.url("/huge-head?sig=s3cret"), 400,
       "upstream_head_too_large", upstreamHost},
  };
  auto server = start(LogLevel::error);
  ASSERT_NE(server, nullptr);
  // A success writes no line at this level.
  ASSERT_EQ(post(*server, upstream_.url("/cat.gif"))->StatusCode, 200);
  for (const Case& c : cases) {
    std::optional<RawResponse> answer = post(*server, c.Url);
    ASSERT_TRUE(answer) << c.Name;
    EXPECT_EQ(answer->StatusCode, c.Status) << c.Name;
  }
  server->stopGracefully();
  server->wait();
  server.reset();

  // Each I/O thread queues its own lines, so they need not come in order.
  const std::vector<json::object> lines = log_.events("request");
  ASSERT_EQ(lines.size(), cases.size());
  std::set<std::string> causes;
  for (const json::object& line : lines) causes.insert(std::string(line.at("cause").as_string()));
  EXPECT_EQ(causes.size(), cases.size()) << "causes that tell the failures apart";
  for (const Case& c : cases) {
    auto found = std::find_if(lines.begin(), lines.end(), [&](const json::object& line) {
      return line.at("cause").as_string() == c.Cause;
    });
    ASSERT_NE(found, lines.end()) << c.Name << ": no line with cause " << c.Cause;
    const json::object& line = *found;
    EXPECT_EQ(line.at("status").as_int64(), c.Status) << c.Name;
    EXPECT_EQ(line.at("cause").as_string(), c.Cause) << c.Name << ": " << json::serialize(line);
    EXPECT_EQ(line.at("host").as_string(), c.Host) << c.Name;
    EXPECT_EQ(line.at("client").as_string(), "127.0.0.1") << c.Name;
    EXPECT_TRUE(line.at("fetch_ms").is_double()) << c.Name;
    EXPECT_EQ(line.at("answer").as_string(), std::string_view(answerTextFor(c.Status, c.Cause)))
        << c.Name;
    if (c.Cause == "upstream_status") {
      EXPECT_EQ(line.at("detail").as_string(), "upstream status 404");
    }
    if (c.Cause == "guarded_address") {
      EXPECT_NE(line.at("detail").as_string().find("169.254.169.254"), json::string::npos);
    }
  }
  // Not one line, start and stop included, holds a path, a query or a user.
  for (const std::string& line : log_.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("pass"), std::string::npos) << line;
    EXPECT_EQ(line.find("/hop"), std::string::npos) << line;
  }
  ASSERT_EQ(log_.events("start").size(), 1u);
  ASSERT_EQ(log_.events("stop").size(), 1u);
  EXPECT_EQ(log_.events("stop")[0].at("outcome").as_string(), "drained");
}

TEST_F(ObserveTest, AccessLevelLogsSuccessesWithKindAndBytes) {
  auto server = start(LogLevel::access);
  ASSERT_NE(server, nullptr);
  std::optional<RawResponse> relayed = post(*server, upstream_.url("/cat.gif?sig=s3cret"));
  ASSERT_TRUE(relayed);
  ASSERT_EQ(relayed->StatusCode, 200);
  std::optional<RawResponse> converted = post(*server, upstream_.url("/lossless.webp"));
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->StatusCode, 200);
  ASSERT_TRUE(eventually([&] { return log_.events("request").size() == 2; }));
  std::vector<json::object> lines = log_.events("request");
  // Each I/O thread queues its own lines: the relay's first.
  if (lines[0].at("answer").as_string() != "relay") std::swap(lines[0], lines[1]);
  EXPECT_EQ(lines[0].at("answer").as_string(), "relay");
  EXPECT_EQ(lines[0].at("kind").as_string(), "relay");
  EXPECT_EQ(lines[0].at("cause").as_string(), "none");
  EXPECT_GT(lines[0].at("bytes").as_int64(), static_cast<std::int64_t>(relayed->Body.size()));
  EXPECT_TRUE(lines[0].at("convert_ms").is_null());
  EXPECT_EQ(lines[1].at("answer").as_string(), "png");
  EXPECT_EQ(lines[1].at("kind").as_string(), "lossless");
  EXPECT_TRUE(lines[1].at("convert_ms").is_double());
  EXPECT_GT(lines[1].at("bytes").as_int64(), static_cast<std::int64_t>(converted->Body.size()));
  // The time is RFC 3339 in UTC with milliseconds.
  const std::string time(lines[0].at("time").as_string());
  EXPECT_EQ(time.size(), 24u) << time;
  EXPECT_EQ(time.back(), 'Z') << time;
}

TEST_F(ObserveTest, AClientTooSlowForItsDeadlineGetsALineAndACount) {
  auto server = start(LogLevel::error, true, [](ServerOptions& options) {
    options.Deadlines.Head = std::chrono::milliseconds(200);
  });
  ASSERT_NE(server, nullptr);
  testing::WatchedClient slow(server->port());
  ASSERT_TRUE(slow.send("POST /process HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_TRUE(slow.closedWithin(std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return log_.events("connection_closed").size() == 1; }));
  const json::object line = log_.events("connection_closed")[0];
  EXPECT_EQ(line.at("cause").as_string(), "client_deadline");
  EXPECT_EQ(line.at("client").as_string(), "127.0.0.1");
  const std::string text = "\n" + adminGet(server->adminPort(), "/metrics")->Body;
  EXPECT_EQ(
      sampleOf(text, R"(lumaro_request_failures_total{cause="client_deadline",class="client"})"),
      "1");
}

TEST_F(ObserveTest, ADrainCutShortSaysSoAndHowManyRequestsItCutOff) {
  auto server = start(LogLevel::error, false, [](ServerOptions& options) {
    options.DrainBound = std::chrono::milliseconds(300);
  });
  ASSERT_NE(server, nullptr);
  std::optional<RawResponse> slow;
  std::thread client([&] { slow = post(*server, upstream_.url("/slow")); });
  ASSERT_TRUE(eventually([&] { return upstream_.requests().size() == 1; }));
  server->stopGracefully();
  EXPECT_EQ(server->wait(), StopOutcome::cutShort);
  server.reset();
  client.join();
  const std::vector<json::object> stops = log_.events("stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].at("outcome").as_string(), "cut_short");
  EXPECT_EQ(stops[0].at("requests_cut_off").as_int64(), 1);
}

TEST_F(ObserveTest, AClientThatLeavesBeforeItsAnswerGetsALine) {
  auto server = start(LogLevel::error, true);
  ASSERT_NE(server, nullptr);
  {
    testing::WatchedClient leaving(server->port());
    ASSERT_TRUE(leaving.send(testing::postRequest("/process", imgBody(upstream_.url("/slow")))));
    ASSERT_TRUE(eventually([&] { return upstream_.requests().size() == 1; }));
  }
  // Once the service has seen the client go, the answer comes to nobody.
  ASSERT_TRUE(eventually([&] {
    const std::string text = "\n" + adminGet(server->adminPort(), "/metrics")->Body;
    return sampleOf(text, R"(lumaro_connections{state="departed"})") == "1";
  }));
  upstream_.releaseHeld();
  ASSERT_TRUE(eventually([&] { return log_.events("connection_closed").size() == 1; }));
  EXPECT_EQ(log_.events("connection_closed")[0].at("cause").as_string(), "client_left");
  EXPECT_TRUE(log_.events("request").empty());
}

TEST_F(ObserveTest, OffWritesNothing) {
  auto server = start(LogLevel::off);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(post(*server, upstream_.url("/missing"))->StatusCode, 400);
  server->stopGracefully();
  server->wait();
  server.reset();
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ObserveTest, AdminRoutesAnswerAndTheServicePortIsUnchanged) {
  auto server = start(LogLevel::off, true);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(server->adminPort(), 0);
  struct Route {
    std::string Path;
    int Status;
    std::string Body;
  };
  for (const Route& route : std::vector<Route>{{"/healthz", 200, "ok\n"},
                                               {"/readyz", 200, "ready\n"},
                                               {"/healthz?probe=1", 200, "ok\n"},
                                               {"/nothing", 404, "404 page not found\n"}}) {
    std::optional<RawResponse> answer = adminGet(server->adminPort(), route.Path);
    ASSERT_TRUE(answer) << route.Path;
    EXPECT_EQ(answer->StatusCode, route.Status) << route.Path;
    EXPECT_EQ(answer->Body, route.Body) << route.Path;
  }
  for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
    std::optional<RawResponse> onService = adminGet(server->port(), path);
    ASSERT_TRUE(onService) << path;
    EXPECT_EQ(onService->StatusCode, 404) << path;
  }
}

TEST_F(ObserveTest, ReadyzTurnsUnavailableWhenTheDrainBeginsWhileRequestsFinish) {
  auto server = start(LogLevel::error, true);
  ASSERT_NE(server, nullptr);
  std::optional<RawResponse> slow;
  std::thread client([&] { slow = post(*server, upstream_.url("/slow")); });
  ASSERT_TRUE(eventually([&] { return upstream_.requests().size() == 1; }));
  EXPECT_EQ(adminGet(server->adminPort(), "/readyz")->StatusCode, 200);
  server->stopGracefully();
  ASSERT_TRUE(
      eventually([&] { return adminGet(server->adminPort(), "/readyz")->StatusCode == 503; }));
  // Not ready, yet alive and still answering the request in flight; the
  // service listener is closed by now, after readiness turned.
  EXPECT_EQ(adminGet(server->adminPort(), "/readyz")->Body, "draining\n");
  EXPECT_EQ(adminGet(server->adminPort(), "/healthz")->StatusCode, 200);
  EXPECT_FALSE(TestConnection(server->port()).connected());
  upstream_.releaseHeld();
  client.join();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->StatusCode, 200);
  EXPECT_EQ(server->wait(), StopOutcome::drained);
}

TEST_F(ObserveTest, MetricsCountRequestsAndPassPromtool) {
  const std::uint64_t budget = std::uint64_t{64} << 20;
  auto server = start(LogLevel::off, true, [budget](ServerOptions& options) {
    options.Budget = std::make_shared<MemoryBudget>(budget);
  });
  ASSERT_NE(server, nullptr);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(post(*server, upstream_.url("/cat.gif"))->StatusCode, 200);
  ASSERT_EQ(post(*server, upstream_.url("/missing"))->StatusCode, 400);
  std::string text;
  auto scrape = [&] {
    std::optional<RawResponse> answer = adminGet(server->adminPort(), "/metrics");
    if (!answer || answer->StatusCode != 200) return false;
    EXPECT_EQ(answer->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    text = "\n" + answer->Body;
    return sampleOf(text, R"(lumaro_requests_total{outcome="Image URL returned non-200"})") == "1";
  };
  ASSERT_TRUE(eventually(scrape)) << text;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"(lumaro_requests_total{outcome="relay"})", "2"},
      {R"(lumaro_requests_total{outcome="png"})", "0"},
      {R"(lumaro_request_failures_total{cause="upstream_status",class="upstream"})", "1"},
      {R"(lumaro_request_failures_total{cause="resolve",class="network"})", "0"},
      {R"(lumaro_request_duration_seconds_count{kind="relay"})", "2"},
      {R"(lumaro_request_duration_seconds_bucket{kind="relay",le="+Inf"})", "2"},
      {R"(lumaro_fetch_duration_seconds_count{kind="none"})", "1"},
      {"lumaro_relayed_bytes_total", std::to_string(2 * std::string("GIF89a-picture").size())},
      {"lumaro_memory_budget_capacity_bytes", std::to_string(budget)},
      {"lumaro_memory_budget_held_bytes", "0"},
      {"lumaro_log_lines_dropped_total", "0"},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(sampleOf(text, series), value) << series;
  }
  EXPECT_NE(sampleOf(text, "process_open_fds").value_or("0"), "0");
  EXPECT_NE(sampleOf(text, "process_resident_memory_bytes").value_or("0"), "0");
  if (std::system("command -v promtool > /dev/null") != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/setup.sh installs prometheus)";
  }
  const std::string path = ::testing::TempDir() + "/lumaro_metrics.txt";
  std::ofstream(path) << text.substr(1);
  EXPECT_EQ(std::system(("promtool check metrics < " + path).c_str()), 0);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace lumaro

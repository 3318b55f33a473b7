/*
 * Serves metrics and health checks over HTTP from one dedicated thread running its own io_context.
 * AdminServer::start builds an Admin, whose listen opens the socket, queues the first accept and
 * only then starts the thread. Each accepted socket goes to an AdminSession, which stays alive
 * through its pending handlers while it reads a request, has answerFor build the reply, writes it
 * and closes. The route functions run on the admin thread, so a slow one holds up every other
 * admin connection.
 */
#include "lumaro/observe/admin_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "lumaro/limits.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The Prometheus text format's media type.
constexpr const char* metricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* textType = "text/plain; charset=utf-8";

http::response<http::string_body> answerFor(const http::request<http::empty_body>& request,
                                            const AdminServer::Routes& routes) {
  http::response<http::string_body> answer;
  answer.version(request.version());
  answer.keep_alive(false);
  answer.set(http::field::content_type, textType);
  const std::string_view target = request.target();
  // Drops the query, so "/metrics?x=1" matches "/metrics"; without a '?' find returns npos and
  // substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  const bool read = request.method() == http::verb::get || request.method() == http::verb::head;
  // The 405 is kept for the three known paths; a POST to any other path falls through to the 404.
  if (!read && (path == "/metrics" || path == "/healthz" || path == "/readyz")) {
    answer.result(http::status::method_not_allowed);
    answer.set(http::field::allow, "GET, HEAD");
    answer.body() = "method not allowed\n";
  } else if (path == "/metrics") {
    answer.set(http::field::content_type, metricsType);
    answer.body() = routes.Metrics();
  } else if (path == "/healthz") {
    answer.body() = "ok\n";
  } else if (path == "/readyz") {
    const bool ready = routes.Ready();
    answer.result(ready ? http::status::ok : http::status::service_unavailable);
    answer.body() = ready ? "ready\n" : "draining\n";
  } else {
    answer.result(http::status::not_found);
    answer.body() = "404 page not found\n";
  }
  // Content-Length is computed from the body here, so the clear for HEAD must come after: the
  // client sees the length a GET would have, and no body.
  answer.prepare_payload();
  if (request.method() == http::verb::head) answer.body().clear();
  return answer;
}

// One admin connection: one request, one answer, then close.
class AdminSession : public std::enable_shared_from_this<AdminSession> {
 public:
  AdminSession(tcp::socket socket, const AdminServer::Routes& routes)
      : stream_(std::move(socket)), routes_(routes) {}

  // Relies on shared_from_this, so a shared_ptr must already own the session; the constructor
  // could not do this work.
  void start() {
    // Set once and not renewed, so reading the request and writing the answer share a single time
    // limit.
    stream_.expires_after(limits::adminRequestTimeout);
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->answer();
                     });
  }

 private:
  void answer() {
    try {
      answer_ = answerFor(request_, routes_);
    } catch (...) {
      // A route that throws leaves the client without an answer: the connection just closes.
      return close();
    }
    http::async_write(
        stream_, answer_,
        [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  // Refers to the Routes held by Admin, which must outlive every session.
  const AdminServer::Routes& routes_;
  // The buffer cannot grow beyond 8192 bytes; a request head that needs more ends the read with an
  // error.
  beast::flat_buffer buffer_{8192};
  http::request<http::empty_body> request_;
  // A member rather than a local, because async_write uses it until its handler runs.
  http::response<http::string_body> answer_;
};

class Admin final : public AdminServer {
 public:
  explicit Admin(Routes routes) : routes_(std::move(routes)), work_(ioc_.get_executor()) {}
  ~Admin() override { stop(); }

  Status listen(const ListenAddress& where) {
    boost::system::error_code ec;
    tcp::endpoint endpoint(tcp::v6(), where.Port);
    if (!where.Host.empty()) {
      // Parses numeric addresses only, with no name lookup, so "localhost" is refused as a bad
      // address.
      const asio::ip::address ip = asio::ip::make_address(where.Host, ec);
      if (ec) return Error("admin listen: bad address \"" + where.Host + "\": " + ec.message());
      endpoint = tcp::endpoint(ip, where.Port);
    }
    acceptor_.open(endpoint.protocol(), ec);
    // With no host the socket is IPv6 and also takes IPv4 connections. Each step runs only while
    // ec is clear, so the error reported is that of the first failure.
    if (!ec && where.Host.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("admin listen: " + ec.message());
    // Read back from the socket, since port 0 lets the system choose one.
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] {
      for (;;) {
        try {
          // Returns normally only after stop(), as work_ keeps it running when idle; an exception
          // from a handler leads back into run().
          ioc_.run();
          return;
        } catch (...) {
          // One connection's failure never ends the admin listener.
        }
      }
    });
    return Status();
  }

  unsigned short port() const override { return port_; }

  void stop() override {
    // No thread exists if listen failed or stop already ran. Must not be called from the admin
    // thread, which would be joining itself.
    if (!thread_.joinable()) return;
    ioc_.stop();
    thread_.join();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        std::make_shared<AdminSession>(std::move(socket), routes_)->start();
        return accept();
      }
      // Out of descriptors, say: try again in a moment rather than spin.
      retry_.expires_after(limits::acceptRetryDelay);
      retry_.async_wait([this](boost::system::error_code waited) {
        if (!waited) accept();
      });
    });
  }

  // Declared before ioc_ so that it is destroyed after it: handlers still queued in ioc_ own
  // sessions that refer to these routes.
  Routes routes_;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer retry_{ioc_};
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<AdminServer>> AdminServer::start(const ListenAddress& where, Routes routes) {
  auto admin = std::make_unique<Admin>(std::move(routes));
  if (Status listening = admin->listen(where); !listening.ok()) return listening.error();
  return std::unique_ptr<AdminServer>(std::move(admin));
}

}  // namespace lumaro

// A small HTTP/1.1 server for the local listing service and for tests: Beast
// reads the requests, the handler's bytes go out as they are.
#include "tessik/listing_service/http_server.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <thread>

namespace tessik::listing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr int listenBacklog = 64;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string text(beast::string_view view) { return std::string(view.data(), view.size()); }

// The handler's view of what Beast parsed: header names keep their case and
// order, values lose the white space around them.
HttpRequest toRequest(http::request<http::string_body>&& message) {
  HttpRequest request;
  request.Method = text(message.method_string());
  request.Target = text(message.target());
  request.Version = "HTTP/" + std::to_string(message.version() / 10) + "." +
                    std::to_string(message.version() % 10);
  request.Head = request.Method + " " + request.Target + " " + request.Version + "\r\n";
  for (const auto& field : message) {
    request.Headers.emplace_back(text(field.name_string()), text(field.value()));
    request.Head += request.Headers.back().first + ": " + request.Headers.back().second + "\r\n";
  }
  request.Head += "\r\n";
  request.Body = std::move(message.body());
  return request;
}

// Parse errors are the client's fault and get an answer; a peer that left or
// stopped sending (end_of_stream, partial_message) gets none.
bool isBadRequest(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Keeps the server's descriptors out of any child process the program starts.
void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

std::string_view HttpRequest::originTarget() const {
  std::string_view t = Target;
  if (const size_t scheme = t.find("://"); scheme != std::string_view::npos && t.front() != '/') {
    t.remove_prefix(scheme + 3);
    const size_t path = t.find('/');
    return path == std::string_view::npos ? std::string_view("/") : t.substr(path);
  }
  return t;
}

std::string formatReply(int status, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [key, value] : headers) reply += key + ": " + value + "\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply += body;
  return reply;
}

// Everything below runs on the server's one thread, except start, stop and
// the accepted count.
class HttpServer::Impl {
 public:
  Impl(HttpHandler handler, std::chrono::milliseconds ioDeadline)
      : handler_(std::move(handler)), ioDeadline_(ioDeadline) {}
  ~Impl() { stop(); }

  Status listen(std::uint16_t port);
  void stop();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  class Connection;

  void accept();
  void run();

  // First, so that it outlives every socket and timer below.
  net::io_context io_{1};
  HttpHandler handler_;
  const std::chrono::milliseconds ioDeadline_;
  tcp::acceptor acceptor_{io_};
  // Every connection not yet closed; this also keeps a hanging one, which
  // waits on nothing, alive until stop.
  std::set<std::shared_ptr<Connection>> open_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One client connection: read a request, hand it over, send the reply as
// given, and then read the next one, close, or hang as the reply says.
class HttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  void readHead() {
    parser_.emplace();
    parser_->header_limit(maxRequestHeadBytes);
    parser_->body_limit(maxRequestBodyBytes);
    stream_.expires_after(server_.ioDeadline_);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
  }

  // Pending reads and writes end with an error, which ends the connection.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void onHead(beast::error_code ec) {
    if (ec) return onReadFailed(ec);
    if (parser_->get().count(http::field::transfer_encoding) != 0) {
      return send(
          {formatReply(411, "Length Required", {{"Connection", "close"}}, "length required\n"),
           AfterReply::close});
    }
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code read, std::size_t) { self->onBody(read); });
  }

  void onBody(beast::error_code ec) {
    if (ec) return onReadFailed(ec);
    keepAlive_ = parser_->get().keep_alive();
    const HttpRequest request = toRequest(parser_->release());
    try {
      send(server_.handler_(request));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "listing server: handler failed: %s\n", e.what());
      send(
          {formatReply(500, "Internal Server Error", {{"Connection", "close"}}, "internal error\n"),
           AfterReply::close});
    }
  }

  void onReadFailed(beast::error_code ec) {
    if (!isBadRequest(ec)) return finish();
    send({formatReply(400, "Bad Request", {{"Connection", "close"}}, "bad request\n"),
          AfterReply::close});
  }

  void send(HttpReply reply) {
    reply_ = std::move(reply);
    stream_.expires_after(server_.ioDeadline_);
    net::async_write(
        stream_, net::buffer(reply_.Bytes),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onSent(ec); });
  }

  void onSent(beast::error_code ec) {
    if (ec) return finish();
    stream_.expires_never();
    if (reply_.After == AfterReply::hang) return;
    if (reply_.After == AfterReply::close || !keepAlive_) return finish();
    readHead();
  }

  void finish() {
    close();
    server_.open_.erase(shared_from_this());
  }

  Impl& server_;
  beast::tcp_stream stream_;
  // Holds bytes read past the current request, such as a pipelined next one.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpReply reply_;
  bool keepAlive_ = false;
};

Status HttpServer::Impl::listen(std::uint16_t port) {
  const tcp::endpoint at(net::ip::address_v4::loopback(), port);
  beast::error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) {
    closeOnExec(acceptor_.native_handle());
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  }
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(listenBacklog, ec);
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  if (ec) return Error("listen: " + ec.message());
  accept();
  thread_ = std::thread([this] { run(); });
  return {};
}

void HttpServer::Impl::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // A client accepted just before stop closed the listener is let go.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      ++accepted_;
      closeOnExec(socket.native_handle());
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      open_.insert(connection);
      connection->readHead();
    }
    accept();
  });
}

void HttpServer::Impl::run() {
  // Asio's own failures (out of memory) are reported and serving goes on:
  // run may be called again after it threw.
  while (true) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "listing server: %s\n", e.what());
    }
  }
}

void HttpServer::Impl::stop() {
  if (stopping_.exchange(true)) return;
  // Once the listener and every connection are closed, nothing is left
  // waiting and run returns.
  net::post(io_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& connection : open_) connection->close();
    open_.clear();
  });
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpHandler handler, std::uint16_t port,
                                                      std::chrono::milliseconds ioDeadline) {
  auto impl = std::make_unique<Impl>(std::move(handler), ioDeadline);
  if (const Status listening = impl->listen(port); !listening.ok()) return listening.error();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::port() const { return impl_->port(); }

int HttpServer::connectionsAccepted() const { return impl_->accepted(); }

void HttpServer::stop() { impl_->stop(); }

}  // namespace tessik::listing

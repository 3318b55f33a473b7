// Starts and stops the whole service in-process.
#include "server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fetcher.h"
#include "session.h"

namespace lumaro {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// After a failed accept (out of file descriptors, say) the listener pauses
// this long instead of spinning.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(50);

// Zero asks for one thread per hardware thread. hardware_concurrency() may itself report 0 when
// the count is unknown, so the result is raised to at least 1; a request for 4 stays 4.
unsigned orHardware(unsigned wanted) {
  if (wanted != 0) return wanted;
  return std::max(1u, std::thread::hardware_concurrency());
}

// Leaves acceptor listening and returns nullopt, or returns an Error with the reason. The lambda
// and the code after it share ec, so after a failed attempt ec tells why that attempt failed.
Status openAcceptor(tcp::acceptor& acceptor, const std::string& address, unsigned short port) {
  boost::system::error_code ec;
  auto tryOpen = [&](const tcp::endpoint& endpoint, bool dualStack) {
    // A failed first attempt can leave the socket open, and open() on an open acceptor is an
    // error, so each attempt starts by closing it.
    acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    // Must come before bind. With it off, one IPv6 socket also takes IPv4 clients.
    if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  if (address.empty()) {
    if (tryOpen(tcp::endpoint(tcp::v6(), port), true)) return std::nullopt;
    // A taken port is reported at once. Falling through to IPv4 could hide the conflict and leave
    // the server listening on only one family.
    if (ec == asio::error::address_in_use) return Error("listen: " + ec.message());
    // Any other failure, such as a host without IPv6, gets a second try with IPv4 alone.
    if (tryOpen(tcp::endpoint(tcp::v4(), port), false)) return std::nullopt;
    return Error("listen: " + ec.message());
  }
  // Only a numeric address parses here; a host name such as "localhost" ends as "bad address".
  asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) return Error("listen: bad address \"" + address + "\": " + ec.message());
  if (tryOpen(tcp::endpoint(ip, port), false)) return std::nullopt;
  return Error("listen: " + ec.message());
}

class Server : public RunningServer {
 public:
  explicit Server(const ServerOptions& options)
      : ioThreadCount_(orHardware(options.IoThreads)),
        ioc_(static_cast<int>(ioThreadCount_)),
        converters_(orHardware(options.ConversionThreads)),
        fetcher_(readProxyEnv([](const char* name) { return std::getenv(name); })),
        acceptor_(asio::make_strand(ioc_)),
        retryTimer_(acceptor_.get_executor()) {}

  ~Server() override { stop(); }

  Status listen(const std::string& address, unsigned short port) {
    if (Status failed = openAcceptor(acceptor_, address, port)) return failed;
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before any thread starts: run() returns as soon as the context
    // has no work, so threads started earlier could exit at once.
    accept();
    for (unsigned i = 0; i < ioThreadCount_; ++i) threads_.emplace_back([this] { ioc_.run(); });
    return std::nullopt;
  }

  unsigned short port() const override { return port_; }

  void wait() override {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // The order matters. The I/O threads are ended first, then the conversion pool drops its queued
  // tasks and waits for the running ones, and the acceptor is closed once no thread can touch it.
  // Must not be called from an I/O thread, which would then join itself.
  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    ioc_.stop();
    wait();
    converters_.stop();
    converters_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  // Keeps one accept pending: its handler starts the next, directly or after the retry delay. Each
  // socket gets its own strand, so handlers run through it do not overlap although several threads
  // run ioc_.
  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_),
                           [this](boost::system::error_code ec, tcp::socket socket) {
                             if (ec == asio::error::operation_aborted) return;
                             if (ec) {
                               retryTimer_.expires_after(acceptRetryDelay);
                               retryTimer_.async_wait([this](boost::system::error_code waitEc) {
                                 if (!waitEc) accept();
                               });
                               return;
                             }
                             startSession(std::move(socket), {fetcher_, converters_});
                             accept();
                           });
  }

  unsigned ioThreadCount_;
  // Declared before everything that holds its sockets, so it is destroyed last.
  asio::io_context ioc_;
  asio::thread_pool converters_;
  Fetcher fetcher_;
  tcp::acceptor acceptor_;
  // Runs on the acceptor's strand, so a retry never overlaps another use of the acceptor.
  asio::steady_timer retryTimer_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  bool stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<RunningServer>> startServer(const std::string& address, unsigned short port,
                                                   ServerOptions options) {
  auto server = std::make_unique<Server>(options);
  // On failure no thread has been started yet, so destroying server here has nothing to join.
  if (Status failed = server->listen(address, port)) return *failed;
  return std::unique_ptr<RunningServer>(std::move(server));
}

}  // namespace lumaro

// Benchmark helper: the system calls that IdleConnections adds to a request.
// ROUNDS times, an answer arrives on one loopback connection and is read, as
// the plain-http client reads one; with "pool", the connection is given to
// the pool and taken back between rounds. Run under strace and compare:
//
//   strace -c -f lumaro_idle_pool_syscalls 1000 bare
//   strace -c -f lumaro_idle_pool_syscalls 1000 pool
//
// Usage: lumaro_idle_pool_syscalls ROUNDS bare|pool
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "lumaro/fetch/idle_connections.h"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROUNDS bare|pool\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const bool pooled = std::string_view(argv[2]) == "pool";
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::optional<asio::ip::tcp::socket> near(std::in_place, ioc);
  near->connect(acceptor.local_endpoint());
  asio::ip::tcp::socket far = acceptor.accept();
  lumaro::IdleConnections pool(ioc, 100, std::chrono::seconds(90));
  constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  char buffer[4096];
  for (int i = 0; i < rounds; ++i) {
    bool read = false;
    near->async_read_some(asio::buffer(buffer), [&read](auto, std::size_t) { read = true; });
    asio::write(far, asio::buffer(answer));
    ioc.restart();
    while (!read) ioc.run_one();
    if (pooled) {
      pool.give("upstream.test:80", std::move(*near));
      near = pool.take("upstream.test:80");
      if (!near) return 1;
    }
  }
  std::printf("%d rounds, %s\n", rounds, pooled ? "given to the pool and taken back" : "bare");
  return 0;
}

// What a session does to its stream beyond reading and writing, for a TCP
// stream (beast::tcp_stream) and an in-memory one (beast::test::stream)
// alike: only a TCP stream has deadlines, a socket to shut or cancel, and a
// client address.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <string>

#include "lumaro/observe/request_observer.h"

namespace lumaro {

template <typename Stream>
inline constexpr bool overTcp = requires(Stream & s) { s.socket(); };

template <typename Stream>
void setDeadline(Stream& stream, std::chrono::milliseconds after) {
  if constexpr (overTcp<Stream>) stream.expires_after(after);
}

template <typename Stream>
void clearDeadline(Stream& stream) {
  if constexpr (overTcp<Stream>) stream.expires_never();
}

// Closes at once; waits pending on it end aborted.
template <typename Stream>
void closeStream(Stream& stream) {
  if constexpr (overTcp<Stream>) {
    boost::beast::error_code ignored;
    stream.socket().close(ignored);
  } else {
    stream.close();
  }
}

// Ends the sending side, so that the client reads the answer to its end,
// and bounds what follows by linger. A stream without halves just closes.
template <typename Stream>
void shutdownSend(Stream& stream, std::chrono::milliseconds linger) {
  if constexpr (overTcp<Stream>) {
    boost::beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    stream.expires_after(linger);
  } else {
    stream.close();
  }
}

// Ends the reads pending on the stream, which complete aborted.
template <typename Stream>
void cancelReads(Stream& stream) {
  if constexpr (overTcp<Stream>) {
    boost::beast::error_code ignored;
    stream.socket().cancel(ignored);
  }
}

// The client's address as a log line names it; empty without a socket.
template <typename Stream>
std::string clientAddressOf(Stream& stream) {
  if constexpr (overTcp<Stream>) {
    boost::beast::error_code ignored;
    return addressForLog(stream.socket().remote_endpoint(ignored).address());
  }
  return {};
}

}  // namespace lumaro

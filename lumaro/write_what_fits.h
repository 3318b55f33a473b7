// A write to a socket that never waits for it.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace lumaro {

// Hands socket what it takes of buffers now, and returns how many bytes
// that was. ec is a failure of the socket; a socket with no room is none,
// and takes 0. The socket is left non-blocking, as asio keeps it anyway.
template <typename Socket, typename Buffers>
std::size_t writeWhatFits(Socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return 0;
  const std::size_t sent = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  return sent;
}

}  // namespace lumaro

// One client connection over TCP.
#include "lumaro/http/session.h"

#include <boost/beast/core/tcp_stream.hpp>

#include "lumaro/http/http_session.h"

namespace lumaro {

namespace asio = boost::asio;
namespace beast = boost::beast;

void startSession(asio::ip::tcp::socket socket, SessionParts parts) {
  // An answer is written whole, so Nagle's algorithm only ever holds back
  // its last, short segment until the client acknowledges the rest, which a
  // client with delayed acknowledgements does up to 40 ms later.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  startSessionOn(beast::tcp_stream(std::move(socket)), parts);
}

}  // namespace lumaro

// One client connection over TCP, and the registry of a thread's connections.
#include "lumaro/http/session.h"

#include <vector>

#include "lumaro/http/http_session.h"

namespace lumaro {

namespace asio = boost::asio;
namespace beast = boost::beast;

void SessionRegistry::add(LiveConnection* connection) { live_.insert(connection); }

void SessionRegistry::remove(LiveConnection* connection) {
  live_.erase(connection);
  notifyIfEmpty();
}

void SessionRegistry::forget(LiveConnection* connection) { live_.erase(connection); }

void SessionRegistry::drain(std::function<void()> whenEmpty) {
  draining_ = true;
  whenEmpty_ = std::move(whenEmpty);
  // Closing a connection removes it from live_, so walk a copy. Nothing is
  // destroyed meanwhile: closing only cancels operations whose handlers run
  // later.
  std::vector<LiveConnection*> connections(live_.begin(), live_.end());
  for (LiveConnection* connection : connections) connection->closeAfterAnswer();
  notifyIfEmpty();
}

void SessionRegistry::notifyIfEmpty() {
  if (!draining_ || !live_.empty() || !whenEmpty_) return;
  auto whenEmpty = std::move(whenEmpty_);
  whenEmpty_ = nullptr;
  whenEmpty();
}

void startSession(asio::ip::tcp::socket socket, SessionParts parts) {
  // An answer is written whole, so Nagle's algorithm only ever holds back
  // its last, short segment until the client acknowledges the rest, which a
  // client with delayed acknowledgements does up to 40 ms later.
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  startSessionOn(beast::tcp_stream(std::move(socket)), parts);
}

}  // namespace lumaro

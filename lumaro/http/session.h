// One client connection: reads requests in turn, routes them and writes answers.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "lumaro/http/session_parts.h"

namespace lumaro {

// Serves socket until the client closes it, a deadline passes or an answer
// must end it. The socket's io_context must be run by one thread, the same
// one that runs the fetcher shard and owns the registry. Requests on one
// connection are answered in order. The connection is in the registry from
// its start until it is closed, or, when its client leaves while a fetch
// runs, until that fetch ends; one that starts while the registry drains is
// closed at once.
void startSession(boost::asio::ip::tcp::socket socket, SessionParts parts);

}  // namespace lumaro

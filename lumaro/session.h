// One client connection: reads requests in turn, routes them and writes answers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fetcher.h"

namespace lumaro {

// What every connection shares: the HTTP client and the conversion threads.
struct SessionParts {
  Fetcher& fetcher;
  boost::asio::thread_pool& converters;
};

// Serves socket until the client closes it or an answer must end it. The
// socket's executor should be a strand; all of the session's I/O runs there.
// Requests on one connection are answered one after another, in order.
void startSession(boost::asio::ip::tcp::socket socket, SessionParts parts);

}  // namespace lumaro

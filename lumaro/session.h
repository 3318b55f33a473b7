// One client connection: reads requests in turn, routes them and writes answers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "conversion_budget.h"
#include "fetcher.h"

namespace lumaro {

// What a connection uses: the client shard of its I/O thread, and the
// conversion threads and the memory budget of conversions that all
// connections share.
struct SessionParts {
  Fetcher& fetcher;
  boost::asio::thread_pool& converters;
  ConversionBudget& budget;
};

// Serves socket until the client closes it or an answer must end it. The
// socket's io_context must be run by one thread, the same one that runs the
// fetcher shard. Requests on one connection are answered in order.
void startSession(boost::asio::ip::tcp::socket socket, SessionParts parts);

}  // namespace lumaro

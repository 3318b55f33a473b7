// How a request's answer reaches the thread of its connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "lumaro/process_handler.h"

namespace lumaro {

// An AnswerCallback that runs take on home's thread. An answer made on that
// thread already (a relay, whose fetch completes on its connection's
// thread, or a refusal made at once) is taken before the callback returns:
// a post would cost a turn of the io_context and nothing else. One made
// elsewhere (a conversion) is posted there. Only an io_context's own
// executor is recognised as home; any other is always posted to.
AnswerCallback handOnTo(boost::asio::any_io_executor home, AnswerCallback take);

}  // namespace lumaro

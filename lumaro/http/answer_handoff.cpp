// How a request's answer reaches the thread of its connection.
#include "lumaro/http/answer_handoff.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace lumaro {

AnswerCallback handOnTo(boost::asio::any_io_executor home, AnswerCallback take) {
  return [home = std::move(home), take = std::move(take)](Answer answer) mutable {
    const auto* own = home.target<boost::asio::io_context::executor_type>();
    if (own && own->running_in_this_thread()) return take(std::move(answer));
    boost::asio::post(home, [take = std::move(take), answer = std::move(answer)]() mutable {
      take(std::move(answer));
    });
  };
}

}  // namespace lumaro

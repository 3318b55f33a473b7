// processHandler: turns a decoded request into its answer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>

#include "lumaro/answer.h"
#include "lumaro/conversion_budget.h"
#include "lumaro/convert/convert.h"
#include "lumaro/fetch/fetch.h"
#include "lumaro/request_decoder.h"

namespace lumaro {

using AnswerCallback = std::function<void(Answer)>;

// Turns a body that carries the WebP marker into a PNG; tests put in one that
// fails at the step they want to see answered.
using WebpConverter = ConversionResult (*)(std::string_view webp);

// Fetches request.Img, then relays the body or, when it carries the WebP
// marker, converts it on converters (never on an I/O thread) and answers the
// PNG. A conversion waits until budget has room for its peak memory. done
// runs exactly once, on a fetch or conversion thread. Nothing thrown in the
// handling escapes: an exception (memory running out, say) answers with the
// failure of the phase it struck, and a 500 "Failed to decode WebP" in a
// conversion. abandoned, when given, goes with the fetch (see Fetch).
void processHandler(const Request& request, Fetch& fetch,
                    const boost::asio::any_io_executor& converters, ConversionBudget& budget,
                    AnswerCallback done, WebpConverter convert = &convertWebpToPng,
                    AbandonSignal abandoned = {});

inline void processHandler(const Request& request, Fetch& fetch,
                           boost::asio::thread_pool& converters, ConversionBudget& budget,
                           AnswerCallback done, WebpConverter convert = &convertWebpToPng,
                           AbandonSignal abandoned = {}) {
  processHandler(request, fetch, converters.get_executor(), budget, std::move(done), convert,
                 std::move(abandoned));
}

// The error answer for a fetch that stopped at failure.
Answer answerForFetchFailure(FetchFailure failure);

// The answer for a conversion's result: the PNG, or a 500 naming the step
// that refused the body.
Answer answerForConversion(ConversionResult converted);

}  // namespace lumaro

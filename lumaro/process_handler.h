// processHandler: turns a decoded request into its answer.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>

#include "answer.h"
#include "conversion_budget.h"
#include "fetcher.h"
#include "request_decoder.h"

namespace lumaro {

using AnswerCallback = std::function<void(Answer)>;

// Fetches request.Img, then relays the body or, when it carries the WebP
// marker, converts it on converters (never on an I/O thread) and answers the
// PNG. A conversion waits until budget has room for its peak memory. done
// runs exactly once, on a fetcher or conversion thread.
void processHandler(const Request& request, Fetcher& fetcher, boost::asio::thread_pool& converters,
                    ConversionBudget& budget, AnswerCallback done);

// The error answer for a fetch that stopped at failure.
Answer answerForFetchFailure(FetchFailure failure);

// The answer for a body that carries the WebP marker: the PNG or a 500.
Answer answerForWebp(std::string_view body);

}  // namespace lumaro

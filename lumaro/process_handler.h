// processHandler: turns a decoded request into its answer.
#pragma once

#include <functional>
#include <string>

#include "lumaro/answer.h"
#include "lumaro/conversion_threads.h"
#include "lumaro/convert/convert.h"
#include "lumaro/fetch/fetch.h"
#include "lumaro/memory_budget.h"
#include "lumaro/request_decoder.h"

namespace lumaro {

using AnswerCallback = std::function<void(Answer)>;

// Turns a body that carries the WebP marker into a PNG; tests put in one that
// fails at the step they want to see answered.
using WebpConverter = ConversionResult (*)(std::string_view webp);

// Fetches request.Img (a URL beyond limits::maxUrlBytes fails as a fetch; one
// beyond limits::urlAllowance has its copies charged to budget while the
// fetch runs, and without room is answered 503 "Service Unavailable"), then
// relays the body or, when it carries the WebP marker, converts it on
// converters (ConversionThreads::executors() in the service: never an I/O
// thread; a small conversion on the small ones) and answers the PNG. What
// follows the RIFF file in the body is given back first; the conversion then
// waits until budget has room for its peak memory on top of the body, which
// stays held while it is converted. One that could never fit (peak and body
// beyond the budget's capacity) is answered 500 "Failed to decode WebP" at
// once, before anything is decoded. A relayed body's charge travels in its
// Answer until the answer has been written; a conversion's ends once its PNG
// has been handed to done. done runs exactly once, on a fetch or conversion
// thread. Nothing thrown in the handling escapes: an exception (memory
// running out, say) answers with the failure of the phase it struck, and a
// 500 "Failed to decode WebP" in a conversion. abandoned, when given, goes
// with the fetch (see Fetch).
void processHandler(const Request& request, Fetch& fetch, const ConversionExecutors& converters,
                    MemoryBudget& budget, AnswerCallback done,
                    WebpConverter convert = &convertWebpToPng, AbandonSignal abandoned = {});

// The error answer for a fetch that stopped at failure.
Answer answerForFetchFailure(FetchFailure failure);

// The answer for a conversion's result: the PNG, or a 500 naming the step
// that refused the body.
Answer answerForConversion(ConversionResult converted);

}  // namespace lumaro

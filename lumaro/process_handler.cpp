// processHandler: turns a decoded request into its answer.
#include "process_handler.h"

#include <boost/asio/post.hpp>

#include "convert/convert.h"

namespace lumaro {

Answer answerForFetchFailure(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::fetch:
      return errorAnswer(400, fetchFailedText);
    case FetchFailure::non200:
      return errorAnswer(400, non200Text);
    case FetchFailure::read:
      break;
  }
  return errorAnswer(500, readFailedText);
}

Answer answerForWebp(std::string_view body) {
  ConversionResult converted = convertWebpToPng(body);
  if (!converted.failure) return pngAnswer(std::move(converted.png));
  return errorAnswer(500, *converted.failure == ConversionFailure::decodeWebp ? decodeFailedText
                                                                              : encodeFailedText);
}

void processHandler(const Request& request, Fetcher& fetcher, boost::asio::thread_pool& converters,
                    AnswerCallback done) {
  fetcher.fetch(request.Img, [&converters, done = std::move(done)](FetchOutcome outcome) mutable {
    if (outcome.Failure) {
      done(answerForFetchFailure(*outcome.Failure));
    } else if (!sniffWebp(outcome.Body)) {
      done(relayAnswer(std::move(outcome.ContentType), std::move(outcome.Body)));
    } else {
      boost::asio::post(converters, [body = std::move(outcome.Body), done = std::move(done)] {
        done(answerForWebp(body));
      });
    }
  });
}

}  // namespace lumaro

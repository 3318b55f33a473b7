// processHandler: turns a decoded request into its answer.
#include "process_handler.h"

#include <malloc.h>

#include <boost/asio/post.hpp>

#include "convert/convert.h"

namespace lumaro {
namespace {

// glibc keeps freed pages of large conversions in its arenas, and the
// resident size creeps up from batch to batch (three batches of thirty of the
// largest pictures: 99, 125, 136 MiB; with a trim after each large
// conversion: 84, 98, 102 MiB). Trimming walks every arena, which costs
// nothing next to a conversion this large; small ones never trim.
constexpr std::uint64_t trimAfterPeakBytes = std::uint64_t{64} << 20;

}  // namespace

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
                    ConversionBudget& budget, AnswerCallback done) {
  fetcher.fetch(
      request.Img, [&converters, &budget, done = std::move(done)](FetchOutcome outcome) mutable {
        if (outcome.Failure) {
          done(answerForFetchFailure(*outcome.Failure));
        } else if (!sniffWebp(outcome.Body)) {
          done(relayAnswer(std::move(outcome.ContentType), std::move(outcome.Body)));
        } else {
          // A tiny file can decode to gigabytes; conversions wait in line rather
          // than all allocating at once. The lease is given back when the
          // conversion's task ends, after the answer has been handed on.
          const std::uint64_t peak = conversionPeakBytes(outcome.Body);
          budget.run(peak, [&converters, peak, body = std::move(outcome.Body),
                            done = std::move(done)](ConversionBudget::Lease lease) mutable {
            boost::asio::post(converters, [lease = std::move(lease), body = std::move(body),
                                           done = std::move(done), peak]() mutable {
              done(answerForWebp(body));
              lease = ConversionBudget::Lease();
              if (peak >= trimAfterPeakBytes) malloc_trim(0);
            });
          });
        }
      });
}

}  // namespace lumaro

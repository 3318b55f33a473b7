// processHandler: turns a decoded request into its answer.
#include "lumaro/process_handler.h"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <exception>

#include "lumaro/convert/convert.h"
#include "lumaro/convert/webp_container.h"
#include "lumaro/limits.h"

namespace lumaro {
namespace {

// Hands a request's answer on exactly once, however its handling ends.
class AnswerOnce {
 public:
  explicit AnswerOnce(AnswerCallback done) : done_(std::move(done)) {}

  void answer(Answer answer) {
    if (!done_) return;
    AnswerCallback done = std::move(done_);
    done_ = nullptr;
    done(std::move(answer));
  }

  // The answer for an exception that struck the handling; only when none was
  // handed on yet. Never throws: it runs where nothing could catch.
  void answerFailure(unsigned status, std::string_view text) noexcept {
    try {
      answer(errorAnswer(status, text));
    } catch (...) {
      // Not even the error answer could be built; the connection's own
      // time-outs and close take over.
    }
  }

 private:
  AnswerCallback done_;
};

using SharedAnswer = std::shared_ptr<AnswerOnce>;
using Clock = std::chrono::steady_clock;

// What a conversion's answer tells the log: which kind of picture, how long
// it took, and, when it failed, whether the container or a later step did.
void traceConversion(RequestTrace& trace, std::string_view body, const ConversionResult& converted,
                     Clock::time_point started) {
  trace.ConvertTime = Clock::now() - started;
  Result<WebpLayout> layout = parseWebpContainer(body);
  if (layout) {
    trace.Kind = layout->Kind == BitstreamKind::lossless ? AnswerKind::lossless : AnswerKind::lossy;
  }
  if (!converted.Failure) return;
  trace.Detail = converted.Message;
  trace.Cause = *converted.Failure == ConversionFailure::encodePng ? Cause::pngEncode
                : layout                                           ? Cause::webpDecode
                                                                   : Cause::webpContainer;
}

// Bytes after the RIFF file (zeros that pad a small bomb up to a large
// body, say) are never read by the conversion; they go, and their charge
// with them, before the conversion waits for its own.
void giveBackBeyondFile(std::string& body, MemoryLease& held) {
  const std::size_t file = webpFileBytes(body);
  if (file == body.size()) return;
  body.resize(file);
  body.shrink_to_fit();
  held.shrinkTo(body.capacity());
}

// Bytes taken with MemoryBudget::tryCharge, given back when it goes.
class LooseCharge {
 public:
  LooseCharge(MemoryBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  ~LooseCharge() {
    if (bytes_ != 0) budget_.giveBack(bytes_);
  }
  LooseCharge(const LooseCharge&) = delete;
  LooseCharge& operator=(const LooseCharge&) = delete;

 private:
  MemoryBudget& budget_;
  std::uint64_t bytes_;
};

// Charges the copies of a URL of urlBytes that its fetch holds, into charge
// (left empty within the allowance); false when the budget has no room.
bool chargeUrlCopies(MemoryBudget& budget, std::size_t urlBytes,
                     std::shared_ptr<LooseCharge>& charge) {
  if (urlBytes <= limits::urlAllowance) return true;
  const std::uint64_t bytes = std::uint64_t{urlBytes} * limits::urlCopiesHeld;
  if (!budget.tryCharge(bytes)) return false;
  charge = std::make_shared<LooseCharge>(budget, bytes);
  return true;
}

// Converts body on the thread it runs on and hands the PNG, or the failure,
// to answer; lease holds the body and the conversion's peak until then.
void convertAndHandOn(MemoryLease lease, WebpConverter convert, std::string body,
                      const SharedAnswer& answer, std::uint64_t peak, RequestTrace trace,
                      Clock::time_point started) {
  try {
    ConversionResult result = convert(body);
    traceConversion(trace, body, result, started);
    Answer converted = answerForConversion(std::move(result));
    converted.Trace = std::move(trace);
    std::string().swap(body);
    // The PNG may wait long to be written, to a slow client say: its bytes
    // stay charged until the connection drops the answer, as a relayed
    // body's do.
    lease.shrinkTo(converted.Body.capacity());
    converted.Charge = std::make_shared<MemoryLease>(std::move(lease));
    answer->answer(std::move(converted));
  } catch (...) {
    answer->answerFailure(500, decodeFailedText);
  }
  // The body goes before its charge does.
  std::string().swap(body);
  lease = MemoryLease();
  if (peak >= limits::trimAfterPeakBytes) malloc_trim(0);
}

// Its peak could never be held here, and decoding it anyway is what the
// kernel's OOM killer would end: a canvas too large for this budget is a
// canvas too large. Nothing was decoded and the body's charge is back.
Answer neverFitsAnswer(std::uint64_t peak, RequestTrace trace) {
  Answer refused = errorAnswer(500, decodeFailedText);
  trace.Cause = Cause::neverFits;
  trace.Detail =
      "conversion peak of " + std::to_string(peak) + " bytes beyond the memory budget's capacity";
  refused.Trace = std::move(trace);
  return refused;
}

void convertAndAnswer(const ConversionExecutors& converters, MemoryBudget& budget,
                      WebpConverter convert, std::string body, const SharedLease& bodyCharge,
                      const SharedAnswer& answer, RequestTrace trace) {
  MemoryLease held = bodyCharge ? std::move(*bodyCharge) : MemoryLease();
  giveBackBeyondFile(body, held);
  // A tiny file can decode to gigabytes; conversions wait in line rather
  // than all allocating at once. The body stays held while it is converted,
  // so its charge is part of the conversion's, and the peak is asked for on
  // top of it.
  const std::uint64_t peak = conversionPeakBytes(body);
  const boost::asio::any_io_executor& lane =
      budget.isSmallWork(held.bytes() + peak) ? converters.Small : converters.Large;
  const Clock::time_point started = Clock::now();
  // Kept for the refusal below: the work that would carry it never runs then.
  RequestTrace refusedTrace = trace;
  const bool couldFit = budget.run(
      std::move(held), peak,
      [lane, convert, peak, body = std::move(body), answer, trace = std::move(trace),
       started](MemoryLease lease) mutable {
        try {
          boost::asio::post(lane, [lease = std::move(lease), convert, body = std::move(body),
                                   answer, peak, trace = std::move(trace), started]() mutable {
            convertAndHandOn(std::move(lease), convert, std::move(body), answer, peak,
                             std::move(trace), started);
          });
        } catch (...) {
          answer->answerFailure(500, decodeFailedText);
        }
      });
  if (!couldFit) answer->answer(neverFitsAnswer(peak, std::move(refusedTrace)));
}

// The answer for a fetch that failed, with what the log tells of it.
Answer failedFetchAnswer(const FetchOutcome& outcome, RequestTrace trace) {
  Answer failed = answerForFetchFailure(*outcome.Failure);
  trace.Cause = outcome.Cause;
  if (outcome.Detail) trace.Detail = outcome.Detail->message();
  if (outcome.Failure == FetchFailure::non200) {
    trace.Detail = "upstream status " + std::to_string(outcome.StatusCode);
  }
  failed.Trace = std::move(trace);
  return failed;
}

// The body as it came, with its charge, which lasts as long as the answer.
Answer relayedAnswer(FetchOutcome& outcome, RequestTrace trace) {
  Answer relay = relayAnswer(std::move(outcome.ContentType), std::move(outcome.Body));
  relay.Charge = std::move(outcome.BodyCharge);
  trace.Kind = AnswerKind::relay;
  relay.Trace = std::move(trace);
  return relay;
}

// Answers a finished fetch: its failure, its body relayed, or its body
// converted when it carries the WebP marker.
void answerFetched(FetchOutcome outcome, const ConversionExecutors& converters,
                   MemoryBudget& budget, WebpConverter convert, const SharedAnswer& answer,
                   RequestTrace trace) {
  // The answer for an exception depends on how far the handling got.
  std::pair<unsigned, std::string_view> onThrow{400, fetchFailedText};
  try {
    if (outcome.Failure) {
      answer->answer(failedFetchAnswer(outcome, std::move(trace)));
    } else if (!sniffWebp(outcome.Body)) {
      onThrow = {500, readFailedText};
      answer->answer(relayedAnswer(outcome, std::move(trace)));
    } else {
      onThrow = {500, decodeFailedText};
      convertAndAnswer(converters, budget, convert, std::move(outcome.Body), outcome.BodyCharge,
                       answer, std::move(trace));
    }
  } catch (...) {
    answer->answerFailure(onThrow.first, onThrow.second);
  }
}

// Answers a URL that is not to be fetched: one too long to hold while its
// fetch runs, or one whose copies the budget has no room for; false when
// the URL may go on, with the charge for its copies in urlCharge.
bool refusedUrl(const std::string& url, MemoryBudget& budget, AnswerOnce& answer,
                std::shared_ptr<LooseCharge>& urlCharge) {
  if (url.size() > limits::maxUrlBytes) {
    Answer refused = answerForFetchFailure(FetchFailure::noAnswer);
    refused.Trace.Cause = Cause::urlTooLong;
    answer.answer(std::move(refused));
    return true;
  }
  if (!chargeUrlCopies(budget, url.size(), urlCharge)) {
    Answer refused = errorAnswer(503, unavailableText);
    refused.Trace.Cause = Cause::memoryShort;
    refused.Trace.Detail = "no room for the copies of a long URL";
    answer.answer(std::move(refused));
    return true;
  }
  return false;
}

}  // namespace

Answer answerForFetchFailure(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::noAnswer:
      return errorAnswer(400, fetchFailedText);
    case FetchFailure::non200:
      return errorAnswer(400, non200Text);
    case FetchFailure::read:
      break;
  }
  return errorAnswer(500, readFailedText);
}

Answer answerForConversion(ConversionResult converted) {
  if (!converted.Failure) return pngAnswer(std::move(converted.Png));
  return errorAnswer(500, *converted.Failure == ConversionFailure::decodeWebp ? decodeFailedText
                                                                              : encodeFailedText);
}

void processHandler(const Request& request, Fetch& fetch, const ConversionExecutors& converters,
                    MemoryBudget& budget, AnswerCallback done, WebpConverter convert,
                    AbandonSignal abandoned) {
  SharedAnswer answer;
  try {
    answer = std::make_shared<AnswerOnce>(std::move(done));
  } catch (...) {
    AnswerOnce(std::move(done)).answerFailure(400, fetchFailedText);
    return;
  }
  std::shared_ptr<LooseCharge> urlCharge;
  if (refusedUrl(request.Img, budget, *answer, urlCharge)) return;
  const Clock::time_point started = Clock::now();
  try {
    fetch.get(
        request.Img,
        [&budget, converters, convert, answer, urlCharge, started](FetchOutcome outcome) mutable {
          // The transfer and its copies of the URL are gone by now.
          urlCharge.reset();
          RequestTrace trace;
          trace.FetchTime = Clock::now() - started;
          answerFetched(std::move(outcome), converters, budget, convert, answer, std::move(trace));
        },
        std::move(abandoned));
  } catch (...) {
    answer->answerFailure(400, fetchFailedText);
  }
}

}  // namespace lumaro

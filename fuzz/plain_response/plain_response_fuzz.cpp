// Fuzz target for the plain client's reading of an upstream's answer:
// Beast's parser, the record's head reader and the body sink, fed arbitrary
// bytes. However the bytes are split, the hop must end the same way, the
// bytes held unparsed must stay within the head's bound, and a body read
// whole must be what the record kept.
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lumaro/fetch/hop_completion.h"
#include "lumaro/fetch/plain_response_reader.h"
#include "lumaro/fetch/transfer_record.h"
#include "lumaro/limits.h"

namespace {

struct Ending {
  bool refusedHead = false;  // left to libcurl by the plain client
  bool follows = false;
  std::string nextUrl;
  std::optional<lumaro::FetchFailure> failure;
  long status = 0;
  std::string body;
};

// Reads answer arriving in pieces of piece bytes, then the connection's end.
Ending readInPieces(std::string_view answer, std::size_t piece) {
  auto budget = std::make_shared<lumaro::MemoryBudget>(lumaro::BudgetShape{8 << 20, 0, 0});
  lumaro::TransferRecord record(std::chrono::milliseconds(0));
  record.budget = budget;
  record.onRoom = [](bool) {};
  record.beginHop("http://upstream.test/x");
  lumaro::PlainResponseReader reader(record);
  boost::beast::flat_buffer buffer;
  lumaro::AnswerRead read = lumaro::AnswerRead::needMore;
  for (std::size_t at = 0; at < answer.size() && read == lumaro::AnswerRead::needMore;
       at += piece) {
    const std::string_view next = answer.substr(at, piece);
    auto room = buffer.prepare(next.size());
    std::memcpy(room.data(), next.data(), next.size());
    buffer.commit(next.size());
    read = reader.read(buffer);
    fuzzing::check(read != lumaro::AnswerRead::paused, "paused with room to spare");
    fuzzing::check(buffer.size() <= lumaro::limits::maxResponseHeadBytes + piece,
                   "unparsed bytes grew past the head's bound");
  }
  if (read == lumaro::AnswerRead::needMore) read = reader.atEnd();
  fuzzing::check(read != lumaro::AnswerRead::needMore, "an ended connection left the answer open");
  std::optional<lumaro::TransportFault> fault;
  if (read == lumaro::AnswerRead::broken) fault = reader.fault();
  fuzzing::check(!reader.refusedHead() || read == lumaro::AnswerRead::broken,
                 "a head refused without the answer broken");
  lumaro::HopEnding ended = lumaro::endHop(record, std::move(fault));
  Ending ending;
  ending.refusedHead = reader.refusedHead();
  ending.follows = ended.NextUrl.has_value();
  if (ended.NextUrl) ending.nextUrl = *ended.NextUrl;
  ending.failure = ended.Outcome.Failure;
  ending.status = ended.Outcome.StatusCode;
  ending.body = std::move(ended.Outcome.Body);
  fuzzing::check(ending.failure || ending.follows || ended.Outcome.Cause == lumaro::Cause::none,
                 "a success with a cause");
  return ending;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the split; the rest is the answer.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  const Ending whole = readInPieces(answer, answer.size() + 1);
  const Ending split = readInPieces(answer, piece);
  fuzzing::check(whole.follows == split.follows && whole.nextUrl == split.nextUrl,
                 "the split changed the redirect");
  // Whether a broken head is refused or cut off may depend on the split
  // (Beast reads a field as it comes, or waits for the whole head): both
  // fail, and a refused one is read again by libcurl, which fails it too
  // when it is cut off. So only a refusal of a whole head must not depend
  // on the split.
  fuzzing::check(whole.refusedHead || !split.refusedHead || whole.failure,
                 "the split refused a head read whole");
  fuzzing::check(whole.failure == split.failure, "the split changed the failure");
  fuzzing::check(whole.status == split.status, "the split changed the status");
  fuzzing::check(whole.body == split.body, "the split changed the body");
  return 0;
}

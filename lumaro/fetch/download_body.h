// The body of a download as it arrives, every byte it holds charged to the
// memory budget before it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/fetch/gzip_decoder.h"
#include "lumaro/memory_budget.h"
#include "lumaro/result.h"

namespace lumaro {

// What is charged: the bytes written into the body, gunzipped when the
// answer was gzip (up to one inflate step ahead of them while inflating),
// and while the buffer grows, the old buffer as well until it has been
// copied. A declared length is charged whole from the first byte on, so that
// downloads that wait for memory hold none of it.
//
// Fed by the transfer's write callback, on one thread. A piece that finds no
// room waits: take() says pause, and once the budget has made room, onRoom
// runs (on whichever thread made it) and the transfer delivers the same
// bytes again; what was already taken of them is skipped then.
class DownloadBody {
 public:
  // What the transfer does next.
  enum class Next {
    more,   // go on
    pause,  // wait for onRoom, then deliver the same bytes again
    fail,   // stop: error() says why
  };

  // onRoom runs with true once a piece that had to wait has its room, with
  // false when this download must give up its memory so that others can
  // move (every holder was waiting). It must only hand the news to the
  // transfer's own thread.
  DownloadBody(std::shared_ptr<MemoryBudget> budget, BudgetLedger::Wake onRoom);

  // At the answer's headers. gzip: the body is gunzipped as it arrives.
  // declaredLength, when known and not gzip, is the body's size: more than
  // the budget could ever hold fails now; otherwise the buffer is reserved
  // (address space only), so it never has to be copied.
  Next begin(bool gzip, std::optional<std::uint64_t> declaredLength);

  // Takes one piece of the body as the transfer delivers it.
  Next take(std::string_view piece);

  // At the end of the transfer: the body is complete, the gzip stream
  // ended. The charge is cut to the bytes held.
  Status finish();

  const std::optional<Error>& error() const { return error_; }
  std::string takeBytes() { return std::move(bytes_); }
  // The charge of the bytes, to travel with them; it keeps the budget alive.
  SharedLease takeCharge();

 private:
  // Makes room for step bytes more (gzip: at most step) and charges them;
  // more with step set to the room made.
  Next reserve(std::size_t& step);
  Next failWith(Error error);

  std::shared_ptr<MemoryBudget> budget_;  // outlives lease_
  MemoryLease lease_;
  BudgetLedger::Wake onRoom_;
  std::uint64_t charged_ = 0;   // what lease_ holds, unless paused_
  bool paused_ = false;         // a request for more waits in the budget
  std::uint64_t capacity_;      // the most the budget lets one download hold
  std::uint64_t declared_ = 0;  // the Content-Length of a body not gzipped, or 0
  std::string bytes_;
  std::optional<GzipDecoder> gzip_;
  // Bytes of the next delivery that were taken before a pause.
  std::size_t skip_ = 0;
  std::optional<Error> error_;
};

}  // namespace lumaro

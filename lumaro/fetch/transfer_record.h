// What one GET has heard of its upstream's answers so far, hop by hop, and
// the decisions made on it: the same calls whichever client carries a hop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumaro/fetch/download_body.h"
#include "lumaro/fetch/fetch.h"
#include "lumaro/fetch/hop_decision.h"
#include "lumaro/fetch/response_headers.h"
#include "lumaro/fetch/upstream_bounds.h"
#include "lumaro/memory_budget.h"

namespace lumaro {

// What a line of an answer's head leads to.
enum class HeadLine {
  more,   // read on
  ended,  // the blank line: call headComplete with the answer's status
  stop,   // the head passed its bound: stop the hop (stopReason says why)
};

// The length of a field's line as libcurl would hand it: "name: value\r\n".
inline std::size_t fieldLineBytes(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}

// The record of one GET with its redirect hops. A client carrying a hop
// reports to it what arrives, in this order per answer:
//   headLine for each line of the head (the status line and the blank line
//   included), then headComplete; for a 1xx, the next answer's lines follow
//   on the same hop; for a 200 whose body is read, bodyBytes for each piece
//   and trailerLine for each trailer line; and at the end of the hop
//   endHop (hop_completion.h), with the transport's fault if it had one.
// The client tells clock.heard once for each delivery of bytes (a read, a
// libcurl callback), not for each line or piece in it.
// Every decision on what arrives (decideHop, HeaderAllowance, UpstreamClock,
// DownloadBody) is made here, so both clients make the same ones.
//
// Invariant: step is interim until a head is complete, then what decideHop
// said for it; body is set exactly when step is body and headComplete has
// run; stopReason, once set, is what the hop's failure reports.
struct TransferRecord {
  explicit TransferRecord(std::chrono::milliseconds upstreamBound);

  // A new hop of this GET, to url (in parseRequestUrl's text form).
  void beginHop(std::string hopUrl);
  // A line of the head as it arrived, line ending included; after the body
  // has begun, a trailer line (libcurl hands both over the same way).
  HeadLine headLine(std::string_view line);
  // A field of the head, split by a parser that read the head whole: counted
  // as its line "name: value" would be, and read as that line would be.
  HeadLine headField(std::string_view name, std::string_view value);
  // The head of the answer of status is complete; contentLength is its
  // declared body length, if any. False: nothing more of this answer is
  // wanted (a redirect to follow, a failure, a body that can never fit).
  bool headComplete(long status, std::optional<std::uint64_t> contentLength);
  // A piece of the body: more, pause (deliver the same piece again once
  // resumed) or fail. A fetch whose signal is raised fails here.
  DownloadBody::Next bodyBytes(std::string_view piece);
  // A trailer line of length bytes; false once the trailers passed their bound.
  bool trailerLine(std::size_t length);
  // The head, or the trailers, passed their bound (found so by the client
  // itself when it holds a head whole before reading it): sets stopReason.
  void refuseHead();
  void refuseTrailers();
  // The service held the transfer and lets it go on now.
  void resumed() { clock.release(UpstreamClock::Clock::now()); }
  bool abandonedNow() const { return abandoned && abandoned->load(std::memory_order_relaxed); }

  std::string url;  // the current hop's
  // What a body is charged to, and the budget's word for it when paused;
  // set by the shard at the start.
  std::shared_ptr<MemoryBudget> budget;
  BudgetLedger::Wake onRoom;
  Fetch::Callback done;
  AbandonSignal abandoned;
  int redirectsFollowed = 0;
  // What the upstream's answers have cost against their bounds, and why the
  // hop was stopped by us when it was.
  HeaderAllowance headerBytes;
  UpstreamClock clock;
  bool clockWatched = false;
  std::optional<Error> stopReason;
  Cause stopCause = Cause::transfer;  // what stopReason tells the log

  HopStep step = HopStep::interim;
  // With step follow, the next hop's URL; with step fail, the outcome.
  std::string nextUrl;
  FetchOutcome failure;
  ResponseHeaderReader headers;
  long status = 0;
  std::string contentType;
  std::optional<DownloadBody> body;
};

}  // namespace lumaro

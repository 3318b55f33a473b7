// What a hop's end leads to: the next hop, or the fetch's outcome.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lumaro/fetch/fetch.h"
#include "lumaro/fetch/transfer_record.h"

namespace lumaro {

// Which failure a fetch that ends at step reports: once its final answer's
// body has begun, a read failure, before it a fetch failure. Every failure
// of a transfer, whoever ends it, takes its phase from here.
FetchFailure failurePhase(HopStep step);

// Why the client carrying a hop says it ended badly: its text and cause.
struct TransportFault {
  Error Detail;
  lumaro::Cause Cause = lumaro::Cause::transfer;
  // The plain client could not read the upstream's head, which libcurl
  // may read (a bare LF, a status line without a reason, ...): the hop
  // goes again, by libcurl, and Detail is not reported.
  bool ForCurl = false;
};

// How the client carrying a hop reports its end: with fault when the
// transport failed.
using HopEnded = std::function<void(TransferRecord* record, std::optional<TransportFault> fault)>;

// What comes after a hop: a new hop to NextUrl, or the fetch's Outcome.
struct HopEnding {
  std::optional<std::string> NextUrl;
  FetchOutcome Outcome;
};

// The end of record's current hop, which its client reports with fault
// when the transport failed and without when the answer ended as its
// framing says. A reason the record stopped the hop for itself outranks the
// transport's fault; a body's own failure outranks both. Takes the body
// out of record on success.
HopEnding endHop(TransferRecord& record, std::optional<TransportFault> fault);

// An outcome of failure with detail and cause.
FetchOutcome failedOutcome(FetchFailure failure, Error detail, Cause cause = Cause::transfer);

}  // namespace lumaro

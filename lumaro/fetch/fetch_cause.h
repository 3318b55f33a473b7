// Which Cause a failed transfer reports, from what libcurl and the hop's
// decision said.
#pragma once

#include <curl/curl.h>

#include "lumaro/fetch/hop_decision.h"
#include "lumaro/cause.h"

namespace lumaro {

// How far a hop had come when it ended.
enum class HopStage {
  connecting,  // no connection yet
  awaiting,    // connected, the final answer's headers not complete
  body,        // the final answer's body was being read
};

// A hop that ended with code at stage; guardRefused when the address guard
// refused the address curl tried.
Cause causeOfCurlCode(CURLcode code, bool guardRefused, HopStage stage);

// The stage of a hop that ended before its final answer's headers.
HopStage stageBeforeAnswer(CURL* easy);

// A hop whose headers decided to fail (HopStep::fail): status is the
// answer's, redirectsFollowed as decideHop took it.
Cause causeOfHop(const HopDecision& hop, long status, int redirectsFollowed);

// A body that DownloadBody refused or could not finish: its gzip did not
// undo, or it could not be held.
Cause causeOfBodyError(const Error& error);

}  // namespace lumaro

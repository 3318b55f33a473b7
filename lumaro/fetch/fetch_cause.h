// Which Cause a failed transfer reports, from what libcurl and the hop's
// decision said.
#pragma once

#include <curl/curl.h>

#include "lumaro/fetch/hop_decision.h"
#include "lumaro/observe/cause.h"

namespace lumaro {

// A hop that ended with code; guardRefused when the address guard refused
// the address curl tried; inBody once the final answer's body was read.
Cause causeOfCurlCode(CURLcode code, bool guardRefused, bool inBody);

// A hop whose headers decided to fail (HopStep::fail): status is the
// answer's, redirectsFollowed as decideHop took it.
Cause causeOfHop(const HopDecision& hop, long status, int redirectsFollowed);

// A body that DownloadBody refused or could not finish: its gzip did not
// undo, or it could not be held.
Cause causeOfBodyError(const Error& error);

}  // namespace lumaro

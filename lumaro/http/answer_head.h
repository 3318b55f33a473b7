// The status line and header block of an answer, as sent on the wire.
#pragma once

#include <string>

#include "lumaro/answer.h"

namespace lumaro {

// The head of answer for a request of HTTP version (10 or 11): the status
// line with its standard reason, answer's headers in order, "Connection"
// when the version's default does not match keepAlive, and the body's
// "Content-Length", ended by an empty line. The body is sent after it
// unchanged, or not at all for HEAD; the head is the same either way.
//
// Every header value that the service writes passes here, and the name says
// what it does first: one that holds a control character (see
// isCleanHeaderValue) is never written, answer is replaced, body and all, by
// the 500 error answer internalErrorText, and the head returned is that
// answer's.
std::string cleanAndHead(Answer& answer, unsigned version, bool keepAlive);

}  // namespace lumaro

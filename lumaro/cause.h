// What actually happened when a request failed: finer than the answer's
// text, which many causes share ("Failed to fetch image" alone covers a
// name that does not resolve, a refused port and a guarded address).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumaro {

enum class Cause : std::uint8_t {
  none,            // the request succeeded
  invalidUrl,      // not an http or https URL, or one that does not parse
  urlTooLong,      // beyond limits::maxUrlBytes, never fetched
  resolve,         // the upstream's name did not resolve
  connectRefused,  // the upstream refused the connection
  connectTimeout,  // no connection within limits::connectTimeout
  tls,             // the TLS handshake or certificate check failed
  guarded,         // the address guard refused the upstream's address
  redirectLimit,   // limits::maxRedirectAnswers redirects in a row
  badRedirect,     // a redirect without a usable Location
  upstreamStatus,  // the final answer was not a 200
  badAnswer,       // the upstream's answer was malformed
  upstreamSilent,  // the upstream sent nothing for too long
  upstreamHead,    // the upstream's answer head was larger than libcurl takes
  closedEarly,     // the upstream ended the body before it was complete
  badGzip,         // the gzip encoding of the body did not undo
  neverFits,       // the body could not be held within the memory budget
  abandoned,       // the client left and its fetch was ended for descriptors
  transfer,        // the transfer failed for another reason (memory, libcurl)
  webpContainer,   // the WebP container broke one of its rules
  webpDecode,      // the bitstream inside a sound container did not decode
  pngEncode,       // the PNG encoder failed
  invalidRequest,  // the request body was not {"img": URL}
  badRequest,      // the request was not HTTP this service takes
  notFound,        // a path other than /process
  bodyTooLarge,    // the request body's first value did not end in time
  headTooLarge,    // the request head was larger than the parser takes
  memoryShort,     // the memory budget had no room for the request now
  internal,        // the answer could not go on the wire as built
  clientDeadline,  // the client was too slow sending its request or taking the answer
  shed,            // an idle connection closed to free descriptors
  clientLeft,      // the client left before its answer was ready
};

inline constexpr std::size_t causeCount = static_cast<std::size_t>(Cause::clientLeft) + 1;

// The snake_case name that logs and metrics carry.
std::string_view causeName(Cause cause);

// The broad class of a cause, for metrics: "none", "client" (the request
// itself), "upstream" (what the upstream did), "network" (reaching it),
// "policy" (what the service refused), "image" (the picture) or "service"
// (the service's own resources).
std::string_view causeClass(Cause cause);

}  // namespace lumaro

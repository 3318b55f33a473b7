// Checks on every parser of outside input, for a fuzzer or a replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumaro {

// Runs the request decoder, the router and the gunzip on data and checks
// their invariants: decoding does not depend on how the body is split, a
// clean path is its own clean form and starts with a slash, routing a clean
// path never redirects. Returns a description of the first broken invariant,
// or empty. Crashes and sanitizer reports are the other failures it finds.
std::string checkInputInvariants(const std::uint8_t* data, std::size_t size);

}  // namespace lumaro

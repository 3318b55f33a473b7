// Turns the body of one listing page into its primes and next start value.
#pragma once

#include <string_view>

#include "tessik/prime_page.h"
#include "tessik/result.h"

namespace tessik {

// Parses htmlContent as HTML5 and reads the inner results table. Returns the
// page's primes (at least one) and NextCurrent, or the first structural or
// cell error.
Result<PrimePage> parsePrimesFromHTML(std::string_view htmlContent);

}  // namespace tessik

// Strict reading of signed 64-bit decimal integers.
#pragma once

#include <cstdint>
#include <string_view>

#include "tessik/result.h"

namespace tessik {

// Reads text as an optional "+" or "-" followed by one or more ASCII digits
// and nothing else; leading zeros are allowed. Fails with
// `parsing "<text>": invalid syntax` when text is not of that form, or
// `parsing "<text>": value out of range` when its value does not fit.
Result<std::int64_t> readInt64(std::string_view text);

// Returns value + 1, wrapping from the largest to the smallest int64 value.
std::int64_t incrementWrapping(std::int64_t value);

}  // namespace tessik

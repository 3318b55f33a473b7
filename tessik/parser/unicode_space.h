// Trimming of Unicode white space from UTF-8 text.
#pragma once

#include <string_view>

namespace tessik {

// Returns text without its leading and trailing characters of the Unicode
// White_Space property (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are
// not valid UTF-8 are not white space and stop the trimming; the result is a
// view into text.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace tessik

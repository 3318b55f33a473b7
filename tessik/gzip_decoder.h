// Undoes gzip content encoding of a response body.
#pragma once

#include <string>
#include <string_view>

#include "tessik/result.h"

namespace tessik {

// Inflates one or more concatenated gzip members; an empty input gives an
// empty output. Errors ("gzip: ...") for a
// bad header, corrupt data or a stream cut short.
Result<std::string> gunzip(std::string_view compressed);

}  // namespace tessik

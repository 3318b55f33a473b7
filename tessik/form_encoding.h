// URL-encoding of HTML form fields for a request body.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessik {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Escapes one key or value the way browsers encode form data: unreserved
// characters stay, a space becomes "+", every other byte becomes %XX.
std::string escapeFormComponent(std::string_view text);

// Encodes fields as key=value pairs joined by "&", keys in ascending byte
// order; fields sharing a key keep the order in which they were given.
std::string encodeForm(FormFields fields);

}  // namespace tessik

// Placeholder until the HTML5-based parser lands.
#include "prime_page_parser.h"

namespace tessik {

Result<PrimePage> parsePrimesFromHTML(std::string_view) {
  return Error("failed to find table: element `table` with attributes `` not found");
}

}  // namespace tessik

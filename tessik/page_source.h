// Where the crawl gets its listing pages from: the page client, or a script in tests.
#pragma once

#include <cstdint>

#include "tessik/prime_page.h"
#include "tessik/result.h"

namespace tessik {

class PageSource {
 public:
  virtual ~PageSource() = default;
  // The parsed listing page that starts at start, or why it could not be had.
  virtual Result<PrimePage> fetchPrimesPage(std::int64_t start) = 0;
};

}  // namespace tessik

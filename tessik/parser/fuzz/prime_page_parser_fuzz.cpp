// Fuzz target for the listing page parser: any bytes must end in a page or an
// error, never a crash or a hang, and a page must keep the result's promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "prime_page_parser.h"
#include "unicode_space.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  tessik::Result<tessik::PrimePage> page = tessik::parsePrimesFromHTML(html);
  if (!page.ok()) {
    if (page.error().message().empty()) {
      std::fputs("error without a message\n", stderr);
      std::abort();
    }
    return 0;
  }
  if (page->primes.empty()) {
    std::fputs("page without primes\n", stderr);
    std::abort();
  }
  for (const std::string& prime : page->primes) {
    if (prime.empty() || tessik::trimWhiteSpace(prime) != prime) {
      std::fputs("prime text empty or untrimmed\n", stderr);
      std::abort();
    }
  }
  return 0;
}

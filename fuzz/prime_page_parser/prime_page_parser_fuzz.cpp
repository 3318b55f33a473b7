// Fuzz target for the listing page parser: any bytes must end in a page or an
// error, never a crash or a hang, and a page must keep the result's promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tessik/parser/prime_page_parser.h"
#include "tessik/parser/unicode_space.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  tessik::Result<tessik::PrimePage> page = tessik::parsePrimesFromHTML(html);
  if (!page.ok()) {
    fuzzing::check(!page.error().message().empty(), "error without a message");
    return 0;
  }
  fuzzing::check(!page->Primes.empty(), "page without primes");
  for (const std::string& prime : page->Primes) {
    fuzzing::check(!prime.empty() && tessik::trimWhiteSpace(prime) == prime,
                   "prime text empty or untrimmed");
  }
  return 0;
}

// The content of the local listing service: a prime sieve, the form fields
// it is asked with, and the HTML page it answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::listing {

// The primes below a limit, found once by a sieve.
class PrimeTable {
 public:
  explicit PrimeTable(std::uint32_t limit);
  // Up to count primes, the first being the smallest prime not below start.
  std::vector<std::uint32_t> pageFrom(std::int64_t start, std::size_t count) const;
  std::uint32_t limit() const { return limit_; }

 private:
  std::uint32_t limit_;
  std::vector<std::uint32_t> primes_;
};

// What a page request asks for.
struct ListingQuery {
  std::int64_t Start = 0;
  std::size_t PageSize = 600;
};

// Reads numberInput and primePageInput from a URL-encoded form (a POST body
// or a query string). Missing fields keep their defaults; nullopt for a value
// that is not a number or a page size outside 1 to maxPageSize.
std::optional<ListingQuery> parseListingQuery(std::string_view encoded);

// Larger pages are refused so that one request cannot make the service build
// an arbitrarily large answer.
inline constexpr std::size_t maxPageSize = 10000;

// The listing page: a table holding a form holding the results table, one
// prime per cell, followed by a row of ten cells with the form's controls.
std::string renderListingPage(const std::vector<std::uint32_t>& primes, const ListingQuery& query);

}  // namespace tessik::listing

// The content of the local listing service.
#include "tessik/listing_service/listing_pages.h"

#include <algorithm>
#include <charconv>

namespace tessik::listing {
namespace {

// Cells per row of the results table, as a reader would want to see them.
constexpr std::size_t cellsPerRow = 10;

// Gives -1 for a character that is not a hex digit, which lets unescape test both digits before it
// combines them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign without two hex digits after it is kept as plain text, so "%zz" and a trailing
// "%2" come through unchanged. "%2B17" becomes "+17".
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      // Skips the two digits; the loop's own increment skips the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Accepts text only if the whole of it is one number in the range of T: "12x", an empty string and
// a number too large are refused. For an unsigned T, from_chars takes no minus sign, so a negative
// page size fails here.
template <typename T>
bool parseWhole(const std::string& text, T& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars does not accept a leading plus sign, so it is skipped by hand.
  if (begin != end && *begin == '+') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  return ec == std::errc() && ptr == end && begin != end;
}

}  // namespace

// The limit itself is not in the table, and a limit below 3 leaves it empty.
PrimeTable::PrimeTable(std::uint32_t limit) : limit_(limit) {
  std::vector<bool> composite(limit, false);
  for (std::uint64_t n = 2; n < limit; ++n) {
    if (composite[n]) continue;
    primes_.push_back(static_cast<std::uint32_t>(n));
    // Multiples below n * n have a smaller prime factor and are already marked. The arithmetic is
    // 64-bit because n * n passes 32 bits from n = 65536 on.
    for (std::uint64_t multiple = n * n; multiple < limit; multiple += n)
      composite[multiple] = true;
  }
}

std::vector<std::uint32_t> PrimeTable::pageFrom(std::int64_t start, std::size_t count) const {
  auto first = primes_.begin();
  if (start > 0) {
    // Must come before the cast below, which would cut a start such as 1000000000000 down to an
    // unrelated 32-bit value.
    if (start >= static_cast<std::int64_t>(limit_)) return {};
    first = std::lower_bound(primes_.begin(), primes_.end(), static_cast<std::uint32_t>(start));
  }
  // Near the end of the table the page is shorter than count: with a limit of 100, five primes
  // from 90 yield just 97.
  const auto available = static_cast<std::size_t>(primes_.end() - first);
  return {first, first + static_cast<std::ptrdiff_t>(std::min(count, available))};
}

std::optional<ListingQuery> parseListingQuery(std::string_view encoded) {
  ListingQuery query;
  while (!encoded.empty()) {
    const size_t amp = encoded.find('&');
    const std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Splitting comes before unescaping, so an escaped "&" or "=" stays part of its key or value.
    // Unknown keys are ignored, and a repeated field takes its last value.
    const std::string key = unescape(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
    if (key == "numberInput") {
      if (!parseWhole(value, query.Start)) return std::nullopt;
    } else if (key == "primePageInput") {
      if (!parseWhole(value, query.PageSize) || query.PageSize == 0 ||
          query.PageSize > maxPageSize) {
        return std::nullopt;
      }
    }
  }
  return query;
}

std::string renderListingPage(const std::vector<std::uint32_t>& primes, const ListingQuery& query) {
  std::string html;
  // Twenty bytes a prime covers up to ten digits, nine for the cell tags and one for its share of
  // the row tags.
  html.reserve(primes.size() * 20 + 2048);
  html +=
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Prime numbers list</title>"
      "</head>\n<body>\n<h1>Prime numbers list</h1>\n"
      "<table class=\"layout\"><tr><td>\n"
      "<form method=\"post\" action=\"liste_online_en.php\">\n"
      "<table class=\"primes\">\n";
  for (size_t i = 0; i < primes.size(); ++i) {
    if (i % cellsPerRow == 0) html += "<tr>";
    html += "<td>";
    html += std::to_string(primes[i]);
    html += "</td>";
    // The second condition closes a short last row: twelve primes make rows of ten and two.
    if (i % cellsPerRow == cellsPerRow - 1 || i + 1 == primes.size()) html += "</tr>\n";
  }
  // The ten trailing cells hold the form's controls, never a prime.
  html += "<tr><td>Start</td><td><input type=\"text\" name=\"numberInput\" value=\"";
  // Writes the parsed number rather than the text received, so "+17" comes back as 17.
  html += std::to_string(query.Start);
  html += "\"></td><td>Count</td><td><input type=\"text\" name=\"primePageInput\" value=\"";
  html += std::to_string(query.PageSize);
  html +=
      "\"></td><td><input type=\"submit\" value=\"Show\"></td>"
      "<td>&nbsp;</td><td></td><td> </td><td><a href=\"#\">Previous</a></td>"
      "<td><a href=\"#\">Next</a></td></tr>\n"
      "</table>\n</form>\n</td></tr></table>\n</body></html>\n";
  return html;
}

}  // namespace tessik::listing

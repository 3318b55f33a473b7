/*
 * Checks the sieve, the form parser and the page renderer by calling them directly, without a
 * server. The sieve is compared with a separate trial division, while paging and parsing run
 * through tables of cases that include the refused inputs. The rendered page is cut back into
 * cells by plain string search, which ties that test to the exact tags the renderer writes.
 */
#include "tessik/listing_service/listing_pages.h"

#include <gtest/gtest.h>

namespace tessik::listing {
namespace {

bool isPrimeByTrialDivision(std::uint32_t n) {
  if (n < 2) return false;
  for (std::uint32_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

TEST(PrimeTable, MatchesTrialDivision) {
  const PrimeTable table(20000);
  // The count is far above the number of primes below 20000, so the page holds the whole table.
  const auto all = table.pageFrom(0, 100000);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t n = 0; n < 20000; ++n) {
    if (isPrimeByTrialDivision(n)) expected.push_back(n);
  }
  EXPECT_EQ(all, expected);
}

TEST(PrimeTable, PagesStartAtTheSmallestPrimeNotBelowStart) {
  const PrimeTable table(100);
  using V = std::vector<std::uint32_t>;
  struct Case {
    std::int64_t start;
    std::size_t count;
    V expected;
  };
  // 97 is the last prime below 100. A start of 98 passes the limit check and finds nothing in the
  // search, while 100 and above return before it. 1000000000000 would not fit the table's 32-bit
  // values.
  const Case cases[] = {
      {0, 3, {2, 3, 5}}, {-40, 2, {2, 3}}, {2, 2, {2, 3}},         {4, 2, {5, 7}}, {90, 5, {97}},
      {98, 5, {}},       {100, 1, {}},     {1000000000000, 1, {}}, {24, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(table.pageFrom(c.start, c.count), c.expected) << c.start;
}

TEST(ParseListingQuery, ReadsBothFieldsInAnyOrder) {
  struct Case {
    const char* form;
    std::optional<std::int64_t> start;  // nullopt: refused
    std::size_t pageSize;
  };
  const Case cases[] = {
      {"numberInput=0&primePageInput=600", 0, 600},
      {"primePageInput=10&numberInput=997", 997, 10},
      {"numberInput=%2B17", 17, 600},
      {"numberInput=-3&other=x", -3, 600},
      {"", 0, 600},
      {"numberInput=abc", std::nullopt, 0},
      {"numberInput=", std::nullopt, 0},
      {"numberInput=99999999999999999999", std::nullopt, 0},
      {"primePageInput=0", std::nullopt, 0},
      {"primePageInput=10001", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto query = parseListingQuery(c.form);
    ASSERT_EQ(query.has_value(), c.start.has_value()) << c.form;
    // A refused form has no fields to compare, so the page size of 0 in those cases is never read.
    if (!query) continue;
    EXPECT_EQ(query->Start, *c.start) << c.form;
    EXPECT_EQ(query->PageSize, c.pageSize) << c.form;
  }
}

TEST(RenderListingPage, OneCellPerPrimeThenTenControlCells) {
  // Twelve primes fill one row of ten and leave a short row of two.
  const std::vector<std::uint32_t> primes = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  const std::string html = renderListingPage(primes, {0, 600});
  const size_t table = html.find("<table");
  const size_t form = html.find("<form", table);
  const size_t inner = html.find("<table", form);
  ASSERT_LT(table, form);
  ASSERT_LT(form, inner);
  ASSERT_NE(inner, std::string::npos);
  // Ends at the first closing tag after the inner table opens, which leaves the layout table out.
  const std::string results = html.substr(inner, html.find("</table>", inner) - inner);
  std::vector<std::string> cells;
  for (size_t at = results.find("<td>"); at != std::string::npos; at = results.find("<td>", at)) {
    at += 4;
    // Takes the text up to the next tag, so a cell that holds an input or a link reads as empty.
    // The digits in the inputs' value attributes therefore do not trip the check on control cells
    // below.
    cells.push_back(results.substr(at, results.find('<', at) - at));
  }
  ASSERT_EQ(cells.size(), primes.size() + 10);
  for (size_t i = 0; i < primes.size(); ++i) EXPECT_EQ(cells[i], std::to_string(primes[i]));
  for (size_t i = primes.size(); i < cells.size(); ++i) {
    EXPECT_EQ(cells[i].find_first_of("0123456789"), std::string::npos) << cells[i];
  }
}

}  // namespace
}  // namespace tessik::listing

// Turns the body of one listing page into its primes and next start value.
#include "tessik/parser/prime_page_parser.h"

#include <string>

#include "tessik/parser/html_tree.h"
#include "tessik/parser/int64_reader.h"
#include "tessik/parser/unicode_space.h"

namespace tessik {
namespace {

// The inner results table ends with this many cells that hold no primes; the
// cell just before them holds the page's last prime.
constexpr std::size_t trailingNonPrimeCells = 10;

}  // namespace

Result<PrimePage> parsePrimesFromHTML(std::string_view htmlContent) {
  Result<HtmlTree> tree = HtmlTree::parse(htmlContent);
  if (!tree) return tree.error();

  Result<HtmlElement> table = tree->firstBelow(tree->root(), "table");
  if (!table) return Error::wrap("failed to find table", table.error());
  Result<HtmlElement> form = tree->firstBelow(*table, "form");
  if (!form) return Error::wrap("failed to find form", form.error());
  Result<HtmlElement> table1 = tree->firstBelow(*form, "table");
  if (!table1) return Error::wrap("failed to find inner table", table1.error());

  const std::vector<HtmlElement> tdElements = tree->allBelow(*table1, "td");
  if (tdElements.empty()) return Error("no td elements found");

  PrimePage page;
  const std::size_t n = tdElements.size();
  if (n > trailingNonPrimeCells) {
    const std::size_t primeCells = n - trailingNonPrimeCells;
    for (std::size_t i = 0; i < primeCells; ++i) {
      const std::string_view text = trimWhiteSpace(HtmlTree::ownText(tdElements[i]));
      if (!text.empty()) page.Primes.emplace_back(text);
    }
    const std::string_view lastPrime =
        trimWhiteSpace(HtmlTree::ownText(tdElements[primeCells - 1]));
    if (!lastPrime.empty()) {
      Result<std::int64_t> value = readInt64(lastPrime);
      if (!value) return Error::wrap("failed to parse next current number", value.error());
      page.NextCurrent = incrementWrapping(*value);
    }
  }
  if (page.Primes.empty()) return Error("no primes found in HTML response");
  return page;
}

}  // namespace tessik

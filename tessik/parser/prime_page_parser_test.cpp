// Tests of reading a listing page into its primes and next start value.
#include "tessik/parser/prime_page_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessik/parser/html_tree.h"

namespace tessik {
namespace {

// Feeds whole HTML documents to parsePrimesFromHTML and compares the primes, the next start value
// or the exact error text. Most rows get their document from listingPage, which puts the given
// cells in front of ten fixed trailing cells; rows about the surrounding structure spell out their
// own markup. Each test loops over a table of PageCase rows and hands them to expectPage, which
// does all the checking. The rows depend on the parser leaving out exactly ten cells at the end,
// so a change to that number there needs the same change in the trailing cells here.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// The ten cells that end the results table. They hold texts that would show
// up in the result, or fail the number reading, if they were ever read.
const std::vector<std::string> trailingTen = {
    "999983", "Next", "abc", " ", "&nbsp;", "1", "-", "<b>2</b>", "99999999999999999999", "end",
};

// A listing page shaped like the real one: a table holding a form holding the
// results table, ten cells a row, the given prime cells followed by the ten
// trailing cells. Each cell is markup.
std::string listingPage(std::vector<std::string> primeCells) {
  // The vector is taken by value, so the caller's list stays as it was. With {"2", "3"} the page
  // has 12 cells; the parser reads 12 - 10 = 2 of them and takes the second as the last prime.
  primeCells.insert(primeCells.end(), trailingTen.begin(), trailingTen.end());
  std::string rows;
  for (std::size_t i = 0; i < primeCells.size(); ++i) {
    // A new row starts at every tenth cell, so eleven cells make a row of ten and a row of one.
    // The parser counts cells across rows, and the breaks do not change the result.
    if (i % 10 == 0) rows += i == 0 ? "<tr>" : "</tr><tr>";
    rows += "<td>" + primeCells[i] + "</td>";
  }
  rows += "</tr>";
  // The outer td lies above the inner table, so it is not among the cells that the parser counts.
  return "<!DOCTYPE html><html><head><title>Primes</title></head><body>"
         "<table><tr><td><form method=\"post\" action=\"liste_online_en.php\">"
         "<input name=\"numberInput\" value=\"0\"><table>" +
         rows + "</table></form></td></tr></table></body></html>";
}

// A non-empty error decides the case: primes and nextCurrent are then not looked at, and their
// defaults let failing rows leave them out.
struct PageCase {
  std::string name;
  std::string html;
  std::string error;  // empty when the page is read
  std::vector<std::string> primes = {};
  std::int64_t nextCurrent = 0;
};

void expectPage(const PageCase& c) {
  SCOPED_TRACE(c.name);
  Result<PrimePage> page = parsePrimesFromHTML(c.html);
  if (!c.error.empty()) {
    ASSERT_FALSE(page.ok()) << "read " << page->Primes.size() << " primes";
    EXPECT_EQ(page.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->Primes, c.primes);
  EXPECT_EQ(page->NextCurrent, c.nextCurrent);
}

// The outer and the inner table lookup fail with this same text; only the prefix that the parser
// wraps around it tells which of them failed.
constexpr const char* notFoundTable = "element `table` with attributes `` not found";
constexpr const char* notFoundForm = "element `form` with attributes `` not found";

// Each lookup searches below the element that the one before it found, and takes the first match
// without going back to try a later one.
TEST(ParsePrimesFromHTML, RequiresTableFormInnerTableAndCellsInThatOrder) {
  // Eleven cells: one prime cell and ten empty ones to be left out, so a page that is read gives
  // "2" and 2 + 1 = 3.
  const std::string cells = "<tr><td>2</td>" + repeat("<td></td>", 10) + "</tr>";
  const PageCase cases[] = {
      {"empty body", "", std::string("failed to find table: ") + notFoundTable},
      {"no table", "<form><p>2</p></form>", std::string("failed to find table: ") + notFoundTable},
      {"table without form, even when a later table has one",
       "<table><tr><td>x</td></tr></table><table><tr><td><form><table>" + cells +
           "</table></form></td></tr></table>",
       std::string("failed to find form: ") + notFoundForm},
      {"form outside the first table", "<form><table>" + cells + "</table></form>",
       std::string("failed to find form: ") + notFoundForm},
      {"form without a table", "<table><tr><td><form><p>2</p></form></td></tr></table>",
       std::string("failed to find inner table: ") + notFoundTable},
      // A form directly inside a table is closed at once by the tree builder,
      // and the next table start tag ends the outer table.
      {"form straight inside a table", "<table><form><table>" + cells + "</table></form></table>",
       std::string("failed to find inner table: ") + notFoundTable},
      {"inner table without cells",
       "<table><tr><td><form><table><tr><th>2</th></tr></table></form></td></tr></table>",
       "no td elements found"},
      {"structure is checked before the cells", "<table><tr><td>abc</td></tr></table>",
       std::string("failed to find form: ") + notFoundForm},
      {"capital letters",
       "<TABLE><TR><TD><FORM><TABLE><TR><TD>2</TD>" + repeat("<TD></TD>", 10) +
           "</TR></TABLE></FORM></TD></TR></TABLE>",
       "",
       {"2"},
       3},
      {"only the form's first table is read",
       "<table><tr><td><form><table>" + cells + "</table><table><tr><td>5</td>" +
           repeat("<td>7</td>", 10) + "</tr></table></form></td></tr></table>",
       "",
       {"2"},
       3},
  };
  for (const PageCase& c : cases) expectPage(c);
}

TEST(ParsePrimesFromHTML, ReadsPrimeCellsAndTheLastPrimeCell) {
  std::vector<std::string> fullPage;
  // Consecutive odd numbers, not all of them prime, will do because the parser never tests
  // primality. The last is 1000003 + 2 * 599 = 1001201, so the next start value is 1001202.
  for (int i = 0; i < 600; ++i) fullPage.push_back(std::to_string(1000003 + 2 * i));
  const std::vector<std::string> fullPrimes = fullPage;

  const PageCase cases[] = {
      {"ten cells or fewer are never read", listingPage({}), "no primes found in HTML response"},
      {"three cells",
       "<table><tr><td><form><table><tr><td>2</td><td>3</td><td>5</td></tr>"
       "</table></form></td></tr></table>",
       "no primes found in HTML response"},
      {"eleven cells", listingPage({"2"}), "", {"2"}, 3},
      {"a full page", listingPage(fullPage), "", fullPrimes, 1000003 + 2 * 599 + 1},
      {"cells are trimmed",
       listingPage({" 2 ", "\n\t3\r\n", "&nbsp;5\xE3\x80\x80"}),
       "",
       {"2", "3", "5"},
       6},
      {"empty cells yield nothing but keep their place",
       listingPage({"2", "", " ", "3", "&nbsp;", "5"}),
       "",
       {"2", "3", "5"},
       6},
      {"texts pass through unparsed",
       listingPage({"x7", "+11", "1 3", "0017"}),
       "",
       {"x7", "+11", "1 3", "0017"},
       18},
      {"signed last prime", listingPage({"2", "+17"}), "", {"2", "+17"}, 18},
      {"negative last prime", listingPage({"-5"}), "", {"-5"}, -4},
      {"largest int64 wraps",
       listingPage({"9223372036854775807"}),
       "",
       {"9223372036854775807"},
       std::numeric_limits<std::int64_t>::min()},
      {"character references", listingPage({"&#50;", "1&#x37;"}), "", {"2", "17"}, 18},
      // Bytes pass through as the tree holds them, valid UTF-8 or not.
      {"invalid UTF-8 and NUL bytes",
       listingPage({std::string("\xff\xfe", 2), std::string("2\0", 2), "\xC2", "3"}),
       "",
       {"\xff\xfe", "2", "\xC2", "3"},
       4},
      {"invalid UTF-8 in the last-prime cell",
       listingPage({"2",
                    "\xC2\xA0"
                    "3\xC2"}),
       "failed to parse next current number: parsing \"3\xC2\": invalid syntax"},
  };
  for (const PageCase& c : cases) expectPage(c);
}

// An empty last-prime cell is not an error: the primes before it are kept and nextCurrent stays at
// its initial 0. With {"2", "3", ""} there are 13 cells, and the third one decides. Only a page
// without any prime text fails.
TEST(ParsePrimesFromHTML, EmptyLastPrimeCellEndsTheListing) {
  const PageCase cases[] = {
      {"empty", listingPage({"2", "3", ""}), "", {"2", "3"}, 0},
      {"white space", listingPage({"2", "3", " \t\n"}), "", {"2", "3"}, 0},
      {"no-break space", listingPage({"2", "3", "&nbsp;"}), "", {"2", "3"}, 0},
      {"ideographic space", listingPage({"2", "3", "\xE3\x80\x80"}), "", {"2", "3"}, 0},
      {"number inside a child element", listingPage({"2", "<b>3</b>"}), "", {"2"}, 0},
      {"nothing else either", listingPage({"", " ", "&nbsp;"}), "no primes found in HTML response"},
  };
  for (const PageCase& c : cases) expectPage(c);
}

// One unreadable last-prime cell discards the whole page, including primes already collected.
// Trimming works at the ends only, so an inner no-break space reaches readInt64, and its two bytes
// appear unescaped in the message.
TEST(ParsePrimesFromHTML, UnreadableLastPrimeCellFailsThePage) {
  const PageCase cases[] = {
      {"letters", listingPage({"2", "3", "abc"}),
       R"(failed to parse next current number: parsing "abc": invalid syntax)"},
      {"beyond int64", listingPage({"2", "99999999999999999999"}),
       R"(failed to parse next current number: parsing "99999999999999999999": value out of range)"},
      {"below int64", listingPage({"-9223372036854775809"}),
       R"(failed to parse next current number: parsing "-9223372036854775809": value out of range)"},
      {"inner space", listingPage({"2", "1 3"}),
       R"(failed to parse next current number: parsing "1 3": invalid syntax)"},
      {"inner no-break space", listingPage({"1&nbsp;3"}),
       "failed to parse next current number: parsing \"1\xC2\xA0"
       "3\": invalid syntax"},
      {"only a sign", listingPage({"2", "+"}),
       R"(failed to parse next current number: parsing "+": invalid syntax)"},
      {"reported before the empty list", listingPage({"", "x"}),
       R"(failed to parse next current number: parsing "x": invalid syntax)"},
  };
  for (const PageCase& c : cases) expectPage(c);
}

// Ordinary spaces before a child element are passed over in favour of later text, while a no-break
// space there counts as the cell's text.
TEST(ParsePrimesFromHTML, OwnTextRulesPickTheCellText) {
  const PageCase cases[] = {
      {"number then element", listingPage({"5<b>x</b>"}), "", {"5"}, 6},
      {"comment then number", listingPage({"<!-- 3 -->7"}), "", {"7"}, 8},
      {"spaces, element, then number", listingPage({" <b>x</b> 7 "}), "", {"7"}, 8},
      // A no-break space is the cell's own text; trimming empties it and the
      // later text is not looked at.
      {"no-break space first", listingPage({"2", "&nbsp;<b>x</b>7"}), "", {"2"}, 0},
      {"text moved out of a nested table joins the cell's text",
       listingPage({"1<table>3</table>"}),
       "",
       {"13"},
       14},
  };
  for (const PageCase& c : cases) expectPage(c);
}

// Nested cells raise the total from which the ten are subtracted. In the first row 3 + 2 + 10 = 15
// cells leave five to read, and the fifth, "11", gives 12; in the second 2 + 2 + 10 = 14 leave
// four, and the nested "7" gives 8.
TEST(ParsePrimesFromHTML, CellsOfNestedTablesCountInDocumentOrder) {
  const std::string nested = "<table><tr><td>5</td><td>7</td></tr></table>";
  const PageCase cases[] = {
      // The holding cell's own text is its own, not its nested cells'.
      {"nested cells follow their holder",
       listingPage({"2", "3" + nested, "11"}),
       "",
       {"2", "3", "5", "7", "11"},
       12},
      // The nested cells move the last ten cells and the last-prime cell.
      {"nested cells at the end", listingPage({"2", "3" + nested}), "", {"2", "3", "5", "7"}, 8},
      // A td in SVG content is a td by name, and so a cell.
      {"svg td", listingPage({"2", "<svg><td>3</td></svg>"}), "", {"2", "3"}, 4},
  };
  for (const PageCase& c : cases) expectPage(c);
}

// The messages follow maxElementDepth, but the nesting counts are fixed: the bound has to refuse
// 1000 spans and admit 400, each with the page's own elements around them. In the last row the 3
// sits inside the spans, so the cell has no text of its own and nextCurrent is 0.
TEST(ParsePrimesFromHTML, RefusesDeeplyNestedPages) {
  const PageCase cases[] = {
      {"100,000 unclosed divs", repeat("<div>", 100000) + listingPage({"2"}),
       "unable to parse the HTML: elements nested more than " + std::to_string(maxElementDepth) +
           " deep"},
      {"deep nesting inside the results table", listingPage({"2", repeat("<span>", 1000) + "3"}),
       "unable to parse the HTML: elements nested more than " + std::to_string(maxElementDepth) +
           " deep"},
      {"nesting well within the bound",
       listingPage({"2", repeat("<span>", 400) + "3"}),
       "",
       {"2"},
       0},
  };
  for (const PageCase& c : cases) expectPage(c);
}

}  // namespace
}  // namespace tessik

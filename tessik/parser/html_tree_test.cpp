// Tests of the HTML5 tree and its searches.
#include "tessik/parser/html_tree.h"

#include <gtest/gtest.h>
#include <myhtml/api.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tessik {
namespace {

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

HtmlTree parseOrFail(std::string_view html, std::size_t maxDepth = maxElementDepth) {
  Result<HtmlTree> tree = HtmlTree::parse(html, maxDepth);
  EXPECT_TRUE(tree.ok()) << tree.error().message();
  return std::move(tree).value();
}

// The own texts of the elements, joined by "|", to name them in expectations.
std::string ownTexts(const std::vector<HtmlElement>& elements) {
  std::string out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '|';
    out += HtmlTree::ownText(elements[i]);
  }
  return out;
}

TEST(HtmlTree, EveryDocumentHasAnHtmlRoot) {
  const std::string inputs[] = {
      "",
      "<!DOCTYPE html><!-- a comment --><html><body>x",
      "just text",
      std::string("\0\xff\xfe<td>\xc2", 7),
      "</html></body></table>",
  };
  for (const std::string& html : inputs) {
    HtmlTree tree = parseOrFail(html);
    ASSERT_NE(tree.root(), nullptr) << html;
    EXPECT_TRUE(tree.firstBelow(tree.root(), "body").ok()) << html;
    EXPECT_FALSE(tree.firstBelow(tree.root(), "html").ok()) << html;
  }
}

TEST(HtmlTree, FirstBelowFindsTheFirstMatchInPreOrder) {
  const struct {
    std::string html;
    std::string tag;
    std::string ownText;
  } cases[] = {
      // A match's descendants come before its next sibling.
      {"<div><p><span>1</span></p></div><span>2</span>", "span", "1"},
      {"<p><b>1</b><span>2<span>3</span></span></p>", "span", "2"},
      // Names are found whatever case the markup uses.
      {"<TABLE><TR><TD>5</TD></TR></TABLE>", "td", "5"},
      {"<Form>6</fOrM>", "form", "6"},
      // The tree, not the markup, is searched: the parser moves the stray
      // text out of the table and closes the first table at the second.
      {"<table>1<tr><td>2</td></tr></table>", "td", "2"},
      // Matching is by name, so a td in SVG content is a td too.
      {"<svg><td>7</td></svg><table><tr><td>8</td></tr></table>", "td", "7"},
  };
  for (const auto& c : cases) {
    HtmlTree tree = parseOrFail(c.html);
    Result<HtmlElement> found = tree.firstBelow(tree.root(), c.tag);
    ASSERT_TRUE(found.ok()) << c.html << ": " << found.error().message();
    EXPECT_EQ(HtmlTree::ownText(*found), c.ownText) << c.html;
  }
}

TEST(HtmlTree, FirstBelowExcludesTheElementItself) {
  HtmlTree tree =
      parseOrFail("<table><tr><td>outer<table><tr><td>inner</td></tr></table></td></tr></table>");
  Result<HtmlElement> outer = tree.firstBelow(tree.root(), "table");
  ASSERT_TRUE(outer.ok());
  Result<HtmlElement> inner = tree.firstBelow(*outer, "table");
  ASSERT_TRUE(inner.ok());
  EXPECT_NE(*inner, *outer);
  EXPECT_EQ(ownTexts(tree.allBelow(*inner, "td")), "inner");
  EXPECT_FALSE(tree.firstBelow(*inner, "table").ok());
}

TEST(HtmlTree, FirstBelowNamesTheMissingElement) {
  const struct {
    std::string html;
    std::string tag;
    std::string message;
  } cases[] = {
      {"", "table", "element `table` with attributes `` not found"},
      {"<table></table>", "form", "element `form` with attributes `` not found"},
      {"<p>table</p><!-- <table> -->", "table", "element `table` with attributes `` not found"},
      {"<x-y></x-y>", "x-z", "element `x-z` with attributes `` not found"},
  };
  for (const auto& c : cases) {
    HtmlTree tree = parseOrFail(c.html);
    Result<HtmlElement> found = tree.firstBelow(tree.root(), c.tag);
    ASSERT_FALSE(found.ok()) << c.html;
    EXPECT_EQ(found.error().message(), c.message);
  }
}

TEST(HtmlTree, AllBelowListsEveryMatchInDocumentOrder) {
  const struct {
    std::string html;
    std::string tag;
    std::string ownTexts;
  } cases[] = {
      {"<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "td", "1|2|3"},
      {"<table><tr><td>1<table><tr><td>2</td><td>3</td></tr></table></td><td>4</td></tr></table>",
       "td", "1|2|3|4"},
      {"<table><tr><th>1</th></tr></table>", "td", ""},
      {"<div><div>1<div>2</div></div><div>3</div></div>", "div", "|1|2|3"},
      {"<custom-tag>1</custom-tag><p><custom-tag>2</custom-tag></p>", "custom-tag", "1|2"},
  };
  for (const auto& c : cases) {
    HtmlTree tree = parseOrFail(c.html);
    EXPECT_EQ(ownTexts(tree.allBelow(tree.root(), c.tag)), c.ownTexts) << c.html;
  }
}

TEST(HtmlTree, OwnTextIsTheFirstTextChildThatIsNotInterElementSpace) {
  const struct {
    std::string cell;
    std::string ownText;
  } cases[] = {
      {"12", "12"},
      {"  5\n", "  5\n"},  // untrimmed
      {"", ""},
      {" \t\n ", ""},
      {"<b>7</b>", ""},  // text inside a child element is not own text
      {"7<b>x</b>", "7"},
      {"<!-- 3 -->7", "7"},     // comments are passed over
      {" <b>x</b> 7 ", " 7 "},  // so is a first text child of only spaces
      {"<b>x</b>\n<i>y</i>", ""},
      {"&nbsp;<b>x</b>7", "\xC2\xA0"},  // a no-break space is own text
      {"\xE3\x80\x80"
       "7",
       "\xE3\x80\x80"
       "7"},
      {"1&#50;", "12"},  // character references are decoded
      {"&#x33;&#x37;", "37"},
      {"&amp;", "&"},
      {"\r\n5\r", "\n5\n"},  // the tree holds normalised line breaks
      // Text that the parser moves out of a nested table joins the text
      // before it, as the HTML standard's foster parenting prescribes.
      {"1<table>2</table>", "12"},
      // A vertical tab is not inter-element space.
      {"\v<b>x</b>7", "\v"},
      // A NUL in text is dropped without splitting the text.
      {std::string("1\0"
                   "2",
                   3),
       "12"},
      {"1<!-- -->2", "1"},
  };
  for (const auto& c : cases) {
    const std::string html = "<table><tr><td>" + c.cell + "</td></tr></table>";
    HtmlTree tree = parseOrFail(html);
    Result<HtmlElement> td = tree.firstBelow(tree.root(), "td");
    ASSERT_TRUE(td.ok()) << c.cell;
    EXPECT_EQ(HtmlTree::ownText(*td), c.ownText) << "cell: " << c.cell;
  }
}

TEST(HtmlTree, RejectsNestingBeyondTheBound) {
  // html and body are two of the levels.
  const std::size_t openBelowBody = maxElementDepth - 2;
  const struct {
    std::string name;
    std::string html;
    std::size_t maxDepth;
    bool accepted;
  } cases[] = {
      {"divs up to the bound", repeat("<div>", openBelowBody) + "x", maxElementDepth, true},
      {"one div beyond", repeat("<div>", openBelowBody + 1), maxElementDepth, false},
      {"100,000 unclosed divs", repeat("<div>", 100000), maxElementDepth, false},
      {"unclosed formatting elements", repeat("<b>", 600), maxElementDepth, false},
      {"nested tables", repeat("<table><tr><td>", 200), maxElementDepth, false},
      {"nested templates", repeat("<template>", 600), maxElementDepth, false},
      {"closed elements do not add up", repeat("<div></div>", 100000), maxElementDepth, true},
      {"implied end tags close cells", "<table><tr>" + repeat("<td>x", 100000), maxElementDepth,
       true},
      // Markup after the point of refusal must not reach the tokenizer's
      // checks on the tree, which would find it half built.
      {"CDATA after the bound", repeat("<div>", 600) + "<![CDATA[x]]>", maxElementDepth, false},
      {"CDATA in SVG after the bound", repeat("<div>", 600) + "<svg><![CDATA[x]]></svg>",
       maxElementDepth, false},
      {"script after the bound", repeat("<div>", 600) + "<script>a<b</script><![CDATA[",
       maxElementDepth, false},
      {"text does not count as a level", "<p>x", 3, true},
      {"a smaller bound", "<div><p>x", 3, false},
  };
  for (const auto& c : cases) {
    Result<HtmlTree> tree = HtmlTree::parse(c.html, c.maxDepth);
    EXPECT_EQ(tree.ok(), c.accepted) << c.name;
    if (!tree.ok()) {
      EXPECT_EQ(tree.error().message(), "unable to parse the HTML: elements nested more than " +
                                            std::to_string(c.maxDepth) + " deep")
          << c.name;
    }
  }
}

// The deepest element that myhtml inserts while building html, found by
// walking each inserted element's whole ancestry: the plain measure that the
// tree's cached depths must agree with.
std::size_t deepestInsertion(const std::string& html) {
  std::size_t deepest = 0;
  myhtml_t* parser = myhtml_create();
  myhtml_init(parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
  myhtml_tree_t* tree = myhtml_tree_create();
  myhtml_tree_init(tree, parser);
  myhtml_callback_tree_node_insert_set(
      tree,
      [](myhtml_tree_t*, myhtml_tree_node_t* node, void* context) {
        const myhtml_tag_id_t id = myhtml_node_tag_id(node);
        if (id == MyHTML_TAG__TEXT || id == MyHTML_TAG__COMMENT || id == MyHTML_TAG__DOCTYPE)
          return;
        std::size_t depth = 1;
        for (myhtml_tree_node_t* up = myhtml_node_parent(node);
             up != nullptr && myhtml_node_parent(up) != nullptr; up = myhtml_node_parent(up))
          ++depth;
        auto* deepestSoFar = static_cast<std::size_t*>(context);
        *deepestSoFar = std::max(*deepestSoFar, depth);
      },
      &deepest);
  myhtml_parse_single(tree, MyENCODING_UTF_8, html.c_str(), html.size());
  myhtml_tree_destroy(tree);
  myhtml_destroy(parser);
  return deepest;
}

// Misnested formatting elements, tables and templates make the tree builder
// move nodes and build subtrees apart from the document, which is where
// cached depths could go wrong.
TEST(HtmlTree, DepthBoundAgreesWithAFullWalkOnMisnestedMarkup) {
  const char* pieces[] = {
      "<b>",        "</b>",      "<i>",      "</i>",    "<a>",      "</a>",       "<div>",
      "</div>",     "<p>",       "</p>",     "<table>", "</table>", "<tr>",       "<td>",
      "</td>",      "<nobr>",    "<font>",   "</font>", "x",        "<span>",     "</span>",
      "<svg>",      "</svg>",    "<ul>",     "<li>",    "<select>", "<template>", "</template>",
      "<form>",     "</form>",   "<em>",     "</em>",   "<u>",      "</u>",       "<marquee>",
      "</marquee>", "<caption>", "<center>",
  };
  std::mt19937 random(20261221);
  for (int round = 0; round < 1500; ++round) {
    std::string html;
    const std::size_t length = random() % 120;
    for (std::size_t i = 0; i < length; ++i) html += pieces[random() % std::size(pieces)];
    const std::size_t deepest = deepestInsertion(html);
    EXPECT_TRUE(HtmlTree::parse(html, deepest).ok()) << "bound " << deepest << ": " << html;
    EXPECT_FALSE(HtmlTree::parse(html, deepest - 1).ok())
        << "bound " << deepest - 1 << ": " << html;
  }
}

// A tree far deeper than any call stack could recurse through: nested tables
// build in linear time, so with the bound lifted they make a deep tree
// cheaply.
TEST(HtmlTree, SearchesWalkVeryDeepTreesWithoutRecursion) {
  constexpr std::size_t levels = 300000;  // four elements each: table, tbody, tr, td
  HtmlTree tree = parseOrFail(repeat("<table><tr><td>", levels) + "x", unboundedDepth);
  EXPECT_FALSE(tree.firstBelow(tree.root(), "form").ok());
  const std::vector<HtmlElement> cells = tree.allBelow(tree.root(), "td");
  ASSERT_EQ(cells.size(), levels);
  EXPECT_EQ(HtmlTree::ownText(cells.back()), "x");
  Result<HtmlElement> deepest = tree.firstBelow(cells[levels - 2], "td");
  ASSERT_TRUE(deepest.ok());
  EXPECT_EQ(*deepest, cells.back());
}

TEST(HtmlTree, MovedTreeKeepsItsElements) {
  Result<HtmlTree> parsed = HtmlTree::parse("<table><tr><td>9</td></tr></table>");
  ASSERT_TRUE(parsed.ok());
  HtmlTree tree = std::move(parsed).value();
  HtmlTree other = parseOrFail("<p>other</p>");
  other = std::move(tree);
  Result<HtmlElement> td = other.firstBelow(other.root(), "td");
  ASSERT_TRUE(td.ok());
  EXPECT_EQ(HtmlTree::ownText(*td), "9");
}

}  // namespace
}  // namespace tessik

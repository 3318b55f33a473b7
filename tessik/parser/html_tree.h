// An HTML5 document tree with the searches that the page parser relies on.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "tessik/result.h"

struct myhtml;
struct myhtml_tree;
struct myhtml_tree_node;

namespace tessik {

// An element of an HtmlTree; valid while its tree lives.
using HtmlElement = myhtml_tree_node*;

// The deepest nesting of elements that a page may have. Building the tree of
// deeply nested unclosed markup is quadratic in the depth (100,000 unclosed
// <div> take some 20 s), while real pages stay a few dozen levels deep; 512
// is the bound that some other HTML5 tree builders use for the same reason.
constexpr std::size_t maxElementDepth = 512;

// A maxDepth that lifts the bound, for trusted input.
constexpr std::size_t unboundedDepth = std::numeric_limits<std::size_t>::max();

// A parsed document. It owns the parser's memory, which the searches' results
// point into, so it is move-only.
class HtmlTree {
 public:
  // Builds the tree of html, read as UTF-8, by the HTML5 tree construction
  // rules. Fails with "unable to parse the HTML: ..." when an element would
  // be nested more than maxDepth deep (its depth counts it and every element
  // above it, html included) or the parser itself fails.
  static Result<HtmlTree> parse(std::string_view html, std::size_t maxDepth = maxElementDepth);

  HtmlTree(HtmlTree&& other) noexcept;
  HtmlTree& operator=(HtmlTree&& other) noexcept;
  HtmlTree(const HtmlTree&) = delete;
  HtmlTree& operator=(const HtmlTree&) = delete;
  ~HtmlTree();

  // The root element: the html element, which every document has.
  HtmlElement root() const { return root_; }

  // The first element below element in document order (pre-order, element
  // itself excluded) named tagName. Fails with
  // "element `<tagName>` with attributes `` not found".
  Result<HtmlElement> firstBelow(HtmlElement element, std::string_view tagName) const;

  // Every element below element named tagName, in document order, those
  // inside other matches included; empty when there is none.
  std::vector<HtmlElement> allBelow(HtmlElement element, std::string_view tagName) const;

  // The text of element's first child text node that is not made only of
  // tab, line feed, form feed, carriage return and space, untrimmed; child
  // elements and comments are passed over. Empty when there is none.
  static std::string_view ownText(HtmlElement element);

 private:
  HtmlTree() = default;
  void release();

  // The parser's copy of the input; myhtml's buffers point into it, so it
  // lives as long as the tree.
  std::unique_ptr<char[]> input_;
  std::size_t inputSize_ = 0;
  myhtml* parser_ = nullptr;
  myhtml_tree* tree_ = nullptr;
  HtmlElement root_ = nullptr;
};

}  // namespace tessik

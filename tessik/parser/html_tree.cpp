// An HTML5 document tree with the searches that the page parser relies on.
#include "html_tree.h"

#include <myhtml/api.h>

#include <algorithm>
#include <string>
#include <utility>

namespace tessik {
namespace {

// Watches every node that the tree builder inserts. The walk up from each
// node stops at the bound, so the watch costs at most maxDepth steps per node
// however deep the markup goes.
//
// Once a node lies deeper than the bound, the rest of the page must not reach
// the tree builder. myhtml has no way to stop a parse, and switching its tree
// building off part-way leaves its tokenizer waiting on the tree builder (a
// crash in single-thread mode), so instead every byte of our copy of the input
// is blanked: the tokenizer, which reads that copy as it goes, finds only
// spaces from here on, which cost the tree builder one text node and the end
// of the file. The tree is then thrown away.
struct DepthGuard {
  std::size_t maxDepth;
  char* input;
  std::size_t inputSize;
  bool exceeded = false;
};

bool isElement(myhtml_tree_node_t* node) {
  const myhtml_tag_id_t id = myhtml_node_tag_id(node);
  return id != MyHTML_TAG__TEXT && id != MyHTML_TAG__COMMENT && id != MyHTML_TAG__DOCTYPE;
}

void checkInsertedDepth(myhtml_tree_t*, myhtml_tree_node_t* node, void* context) {
  auto* guard = static_cast<DepthGuard*>(context);
  if (guard->exceeded) return;
  // Every ancestor but the document node, which alone has no parent, is an
  // element.
  std::size_t depth = isElement(node) ? 1 : 0;
  for (myhtml_tree_node_t* up = myhtml_node_parent(node);
       up != nullptr && myhtml_node_parent(up) != nullptr; up = myhtml_node_parent(up)) {
    if (++depth > guard->maxDepth) break;
  }
  if (depth <= guard->maxDepth) return;
  guard->exceeded = true;
  std::fill(guard->input, guard->input + guard->inputSize, ' ');
}

Error parseError(std::string_view reason) {
  return Error("unable to parse the HTML: " + std::string(reason));
}

Error statusError(std::string_view step, mystatus_t status) {
  return parseError(std::string(step) + " failed with myhtml status " + std::to_string(status));
}

// The node after node in a pre-order walk of the subtree below scope, or null
// at its end. Iterative, since trees can be far deeper than the call stack.
myhtml_tree_node_t* nextInPreOrder(myhtml_tree_node_t* node, myhtml_tree_node_t* scope) {
  if (myhtml_tree_node_t* child = myhtml_node_child(node)) return child;
  while (node != scope) {
    if (myhtml_tree_node_t* sibling = myhtml_node_next(node)) return sibling;
    node = myhtml_node_parent(node);
  }
  return nullptr;
}

// Tab, line feed, form feed, carriage return and space: the characters that
// make a text node count as inter-element white space.
bool isHtmlSpaceOnly(std::string_view text) {
  return text.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

}  // namespace

Result<HtmlTree> HtmlTree::parse(std::string_view html, std::size_t maxDepth) {
  HtmlTree result;
  result.parser_ = myhtml_create();
  if (result.parser_ == nullptr) return parseError("out of memory");
  if (mystatus_t status = myhtml_init(result.parser_, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0))
    return statusError("parser set-up", status);
  result.tree_ = myhtml_tree_create();
  if (result.tree_ == nullptr) return parseError("out of memory");
  if (mystatus_t status = myhtml_tree_init(result.tree_, result.parser_))
    return statusError("tree set-up", status);

  // The tree builder reads its own copy, which the depth guard may blank.
  result.inputSize_ = html.size();
  result.input_ = std::make_unique<char[]>(html.size() + 1);
  std::copy(html.begin(), html.end(), result.input_.get());
  DepthGuard guard{maxDepth, result.input_.get(), result.inputSize_};
  // No node can lie deeper than the unbounded depth, and the watch would walk
  // every node's whole ancestry to show it.
  if (maxDepth != unboundedDepth)
    myhtml_callback_tree_node_insert_set(result.tree_, checkInsertedDepth, &guard);
  const mystatus_t status =
      myhtml_parse_single(result.tree_, MyENCODING_UTF_8, result.input_.get(), result.inputSize_);
  myhtml_callback_tree_node_insert_set(result.tree_, nullptr, nullptr);

  if (guard.exceeded)
    return parseError("elements nested more than " + std::to_string(maxDepth) + " deep");
  if (status != MyHTML_STATUS_OK) return statusError("tree building", status);
  result.root_ = myhtml_tree_get_node_html(result.tree_);
  if (result.root_ == nullptr) return parseError("no root element");
  return result;
}

HtmlTree::HtmlTree(HtmlTree&& other) noexcept
    : input_(std::move(other.input_)),
      inputSize_(std::exchange(other.inputSize_, 0)),
      parser_(std::exchange(other.parser_, nullptr)),
      tree_(std::exchange(other.tree_, nullptr)),
      root_(std::exchange(other.root_, nullptr)) {}

HtmlTree& HtmlTree::operator=(HtmlTree&& other) noexcept {
  if (this != &other) {
    release();
    input_ = std::move(other.input_);
    inputSize_ = std::exchange(other.inputSize_, 0);
    parser_ = std::exchange(other.parser_, nullptr);
    tree_ = std::exchange(other.tree_, nullptr);
    root_ = std::exchange(other.root_, nullptr);
  }
  return *this;
}

HtmlTree::~HtmlTree() { release(); }

void HtmlTree::release() {
  // The tree refers to its parser, so it goes first.
  if (tree_ != nullptr) myhtml_tree_destroy(tree_);
  if (parser_ != nullptr) myhtml_destroy(parser_);
  tree_ = nullptr;
  parser_ = nullptr;
  root_ = nullptr;
  input_.reset();
  inputSize_ = 0;
}

Result<HtmlElement> HtmlTree::firstBelow(HtmlElement element, std::string_view tagName) const {
  // Matching by the tree's tag id is matching by name: myhtml gives every
  // element of one lower-case name the same id, in every namespace.
  const myhtml_tag_id_t id = myhtml_tag_id_by_name(tree_, tagName.data(), tagName.size());
  if (id != MyHTML_TAG__UNDEF) {
    for (myhtml_tree_node_t* node = myhtml_node_child(element); node != nullptr;
         node = nextInPreOrder(node, element)) {
      if (myhtml_node_tag_id(node) == id) return node;
    }
  }
  return Error("element `" + std::string(tagName) + "` with attributes `` not found");
}

std::vector<HtmlElement> HtmlTree::allBelow(HtmlElement element, std::string_view tagName) const {
  std::vector<HtmlElement> matches;
  const myhtml_tag_id_t id = myhtml_tag_id_by_name(tree_, tagName.data(), tagName.size());
  if (id == MyHTML_TAG__UNDEF) return matches;
  for (myhtml_tree_node_t* node = myhtml_node_child(element); node != nullptr;
       node = nextInPreOrder(node, element)) {
    if (myhtml_node_tag_id(node) == id) matches.push_back(node);
  }
  return matches;
}

std::string_view HtmlTree::ownText(HtmlElement element) {
  for (myhtml_tree_node_t* child = myhtml_node_child(element); child != nullptr;
       child = myhtml_node_next(child)) {
    if (myhtml_node_tag_id(child) != MyHTML_TAG__TEXT) continue;
    std::size_t length = 0;
    const char* text = myhtml_node_text(child, &length);
    if (text == nullptr) continue;
    const std::string_view view(text, length);
    if (!isHtmlSpaceOnly(view)) return view;
  }
  return {};
}

}  // namespace tessik

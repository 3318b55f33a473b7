// An HTML5 document tree with the searches that the page parser relies on.
#include "tessik/parser/html_tree.h"

#include <myhtml/api.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessik {
namespace {

// Watches every element that the tree builder inserts and refuses the page
// once one lies deeper than the bound.
//
// Each element keeps its depth in its user data, stamped with the number of
// node removals seen so far: a depth changes only when the element or one of
// its ancestors moves, and myhtml moves a node by removing it first. The walk
// up from a new element stops at the first ancestor with a current stamp, or
// at the bound, and stamps the ancestors it passed. So the watch costs at most
// maxDepth steps per element, and one step in the common case, however deep or
// wide the markup.
//
// Once an element lies deeper than the bound, the rest of the page must not
// reach the tree builder. myhtml has no way to stop a parse, and switching its
// tree building off part-way leaves its tokenizer waiting on the tree builder
// (a crash in single-thread mode), so instead every byte of our copy of the
// input is blanked: the tokenizer, which reads that copy as it goes, finds
// only spaces from here on, which cost the tree builder one text node and the
// end of the file. The tree is then thrown away.
struct DepthGuard {
  std::size_t maxDepth;
  char* input;
  std::size_t inputSize;
  std::uintptr_t removals = 0;
  bool exceeded = false;
  std::vector<myhtml_tree_node_t*> path = {};  // ancestors passed on the way up
};

// An element's stamped depth: the removal count in the high bits, the depth
// in the low ones. Deeper elements are not stamped and are walked instead.
constexpr int depthBits = 16;
constexpr std::uintptr_t depthMask = (std::uintptr_t{1} << depthBits) - 1;

bool isElement(myhtml_tree_node_t* node) {
  const myhtml_tag_id_t id = myhtml_node_tag_id(node);
  return id != MyHTML_TAG__TEXT && id != MyHTML_TAG__COMMENT && id != MyHTML_TAG__DOCTYPE;
}

// The depth of element if its stamp is current, else 0.
std::size_t stampedDepth(const DepthGuard& guard, myhtml_tree_node_t* element) {
  const auto stamp = reinterpret_cast<std::uintptr_t>(myhtml_node_get_data(element));
  if (stamp == 0 || (stamp >> depthBits) != guard.removals) return 0;
  return stamp & depthMask;
}

void stampDepth(const DepthGuard& guard, myhtml_tree_node_t* element, std::size_t depth) {
  if (depth > depthMask) return;
  myhtml_node_set_data(element, reinterpret_cast<void*>((guard.removals << depthBits) | depth));
}

void checkInsertedDepth(myhtml_tree_t* tree, myhtml_tree_node_t* node, void* context) {
  auto* guard = static_cast<DepthGuard*>(context);
  if (guard->exceeded) return;
  if (!isElement(node)) return;  // a leaf, as deep as its parent element
  // An element inserted a second time has been moved.
  if (myhtml_node_get_data(node) != nullptr) ++guard->removals;

  // Walk up to the first ancestor of known depth, to the top, or past the
  // bound. Every ancestor below the top is an element.
  guard->path.clear();
  std::size_t knownDepth = 0;
  myhtml_tree_node_t* up = myhtml_node_parent(node);
  while (up != nullptr && myhtml_node_parent(up) != nullptr) {
    knownDepth = stampedDepth(*guard, up);
    if (knownDepth != 0) break;
    guard->path.push_back(up);
    if (guard->path.size() + 1 > guard->maxDepth) break;
    up = myhtml_node_parent(up);
  }
  const std::size_t depth = knownDepth + guard->path.size() + 1;
  if (depth > guard->maxDepth) {
    guard->exceeded = true;
    std::fill(guard->input, guard->input + guard->inputSize, ' ');
    return;
  }
  // The tree builder assembles some subtrees apart from the document before
  // it inserts them; their depths are not known yet.
  const bool inDocument = knownDepth != 0 || up == myhtml_tree_get_document(tree);
  if (!inDocument) return;
  stampDepth(*guard, node, depth);
  for (std::size_t i = 0; i < guard->path.size(); ++i)
    stampDepth(*guard, guard->path[i], depth - 1 - i);
}

void noteRemoval(myhtml_tree_t*, myhtml_tree_node_t*, void* context) {
  ++static_cast<DepthGuard*>(context)->removals;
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
  // No element can lie deeper than the unbounded depth, so watching for one
  // would be pure cost.
  if (maxDepth != unboundedDepth) {
    guard.path.reserve(std::min<std::size_t>(maxDepth, depthMask) + 1);
    myhtml_callback_tree_node_insert_set(result.tree_, checkInsertedDepth, &guard);
    myhtml_callback_tree_node_remove_set(result.tree_, noteRemoval, &guard);
  }
  const mystatus_t status =
      myhtml_parse_single(result.tree_, MyENCODING_UTF_8, result.input_.get(), result.inputSize_);
  myhtml_callback_tree_node_insert_set(result.tree_, nullptr, nullptr);
  myhtml_callback_tree_node_remove_set(result.tree_, nullptr, nullptr);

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

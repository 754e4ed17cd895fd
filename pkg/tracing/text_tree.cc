/*
 * Stores a tree as a flat list of nodes that refer to their children by index, and renders it
 * depth first with an explicit stack instead of recursion. Add only appends, so an Entry stays
 * valid as the tree grows.
 */
#include "pkg/tracing/text_tree.h"

#include <fmt/format.h>

#include "pkg/errors/panic.h"

namespace vorn::tracing {
namespace {

constexpr std::string_view kPieceLast = "    ";
constexpr std::string_view kPieceMore = "\u2502\u00a0\u00a0 ";
constexpr std::string_view kEdgeLast = "\u2514\u2500\u2500 ";
constexpr std::string_view kEdgeMore = "\u251c\u2500\u2500 ";

}  // namespace

TextTree::TextTree(std::string rootText) { nodes_.push_back(Node{std::move(rootText), {}}); }

TextTree::Entry TextTree::Add(Entry parent, std::string text) {
  if (parent >= nodes_.size()) Panic(fmt::format("text tree has no entry {}", parent));
  const Entry e = nodes_.size();
  nodes_.push_back(Node{std::move(text), {}});
  // Looked up after the push_back, which may move the nodes and would leave an earlier reference
  // dangling.
  nodes_[parent].children.push_back(e);
  return e;
}

std::string TextTree::String() const {
  std::string out = nodes_[kRoot].text;
  out += '\n';
  struct Pending {
    Entry entry;
    size_t depth;
    bool last;
  };
  std::vector<Pending> stack;
  auto pushChildren = [&](Entry e, size_t depth) {
    const auto& ch = nodes_[e].children;
    // Pushed in reverse so that the first child is popped first; testing i before the decrement
    // lets the unsigned index stop at 0.
    for (size_t i = ch.size(); i-- > 0;) stack.push_back(Pending{ch[i], depth, i + 1 == ch.size()});
  };
  pushChildren(kRoot, 0);
  // lastAbove[d] tells whether the enclosing entry at depth d is the last of
  // its siblings; entries come depth first, so it holds the current path.
  std::vector<bool> lastAbove;
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    // Drops the flags of the branch just left: going from depth 2 back to depth 1 keeps only
    // lastAbove[0].
    lastAbove.resize(p.depth);
    for (bool last : lastAbove) out += last ? kPieceLast : kPieceMore;
    out += p.last ? kEdgeLast : kEdgeMore;
    out += nodes_[p.entry].text;
    out += '\n';
    lastAbove.push_back(p.last);
    pushChildren(p.entry, p.depth + 1);
  }
  return out;
}

}  // namespace vorn::tracing

// Trees of finished spans, their walking and their text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/tracing/span.h"

namespace vorn::tracing {

// One span of a tree and the spans started under it. A tree owns its nodes
// and shares nothing with the trace it was built from. Trees of any depth
// are built, walked, printed and destroyed without recursion.
struct TreeNode {
  RawSpan Raw;
  std::vector<std::unique_ptr<TreeNode>> Children;

  TreeNode() = default;
  explicit TreeNode(RawSpan raw) : Raw(std::move(raw)) {}
  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;
  ~TreeNode();

  // The tree as indented text: a line ".", then one line per span, with the
  // span's labels under an entry "labels" and its fields as "key: value"
  // below it, before its children:
  //   .
  //   └── select
  //       ├── labels
  //       │   └── db: x
  //       └── n: 3
  // (the column piece under an entry that has later siblings is "│", two
  // no-break spaces and a blank).
  std::string String() const;
};

// The text of a tree, or the empty text for a null node.
std::string String(const TreeNode* node);

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Called on each node reached; returns the visitor for the node's children,
  // or null to descend no further below this node.
  virtual Visitor* Visit(TreeNode& node) = 0;
};

// Visits node, then walks each of its children in order with the visitor
// that Visit returned, depth first, as long as one is returned.
void Walk(Visitor* visitor, TreeNode& node);

}  // namespace vorn::tracing

#include "pkg/tracing/tree.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/tracing/text_tree.h"
#include "pkg/tracing/trace.h"

namespace vorn::tracing {
namespace {

// Sorts every node's children by start time, then by name.
class treeSortVisitor final : public Visitor {
 public:
  Visitor* Visit(TreeNode& node) override {
    std::sort(node.Children.begin(), node.Children.end(),
              [](const std::unique_ptr<TreeNode>& a, const std::unique_ptr<TreeNode>& b) {
                if (a->Raw.Start != b->Raw.Start) return a->Raw.Start < b->Raw.Start;
                return a->Raw.Name < b->Raw.Name;
              });
    return this;
  }
};

// Adds each span, its labels and its fields to a text tree, under the entry
// of its parent span.
class treeVisitor final : public Visitor {
 public:
  treeVisitor(TextTree& tree, const TreeNode* root) : tree_(tree) { branch_[root] = TextTree::kRoot; }

  Visitor* Visit(TreeNode& node) override {
    auto it = branch_.find(&node);
    const TextTree::Entry parent = it->second;
    branch_.erase(it);
    const TextTree::Entry entry = tree_.Add(parent, node.Raw.Name);
    if (!node.Raw.Labels.empty()) {
      const TextTree::Entry l = tree_.Add(entry, "labels");
      for (const labels::Label& label : node.Raw.Labels) tree_.Add(l, label.Key + ": " + label.Value);
    }
    for (const fields::Field& f : node.Raw.Fields) tree_.Add(entry, f.String());
    for (const auto& child : node.Children) branch_[child.get()] = entry;
    return this;
  }

 private:
  TextTree& tree_;
  // The entry under which each node that is yet to be visited goes.
  std::unordered_map<const TreeNode*, TextTree::Entry> branch_;
};

}  // namespace

TreeNode::~TreeNode() {
  // Take the descendants apart one by one so that a deep tree does not
  // destroy itself recursively.
  std::vector<std::unique_ptr<TreeNode>> pending = std::move(Children);
  while (!pending.empty()) {
    std::unique_ptr<TreeNode> n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n->Children) pending.push_back(std::move(c));
    n->Children.clear();
  }
}

std::string TreeNode::String() const {
  TextTree text(".");
  treeVisitor v(text, this);
  // The printing visitor only reads the nodes.
  Walk(&v, const_cast<TreeNode&>(*this));
  return text.String();
}

std::string String(const TreeNode* node) { return node == nullptr ? std::string() : node->String(); }

void Walk(Visitor* visitor, TreeNode& node) {
  std::vector<std::pair<Visitor*, TreeNode*>> stack;
  stack.emplace_back(visitor, &node);
  while (!stack.empty()) {
    auto [v, n] = stack.back();
    stack.pop_back();
    if (v == nullptr) continue;
    Visitor* next = v->Visit(*n);
    if (next == nullptr) continue;
    for (size_t i = n->Children.size(); i-- > 0;) stack.emplace_back(next, n->Children[i].get());
  }
}

std::unique_ptr<TreeNode> Trace::treeFrom(uint64_t id) const {
  auto root = spans_.find(id);
  if (root == spans_.end()) return nullptr;

  // The stored spans under each parent; root spans (parent 0) are nobody's
  // children.
  std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, const RawSpan*>>> children;
  for (const auto& [sid, raw] : spans_) {
    if (raw.ParentSpanID != 0) children[raw.ParentSpanID].emplace_back(sid, &raw);
  }

  // Attach spans from the root down, each at most once, so that parent
  // links that form a loop (possible only in merged data) end the descent.
  auto top = std::make_unique<TreeNode>(root->second);
  std::unordered_set<uint64_t> attached{id};
  std::vector<std::pair<uint64_t, TreeNode*>> stack{{id, top.get()}};
  while (!stack.empty()) {
    auto [pid, parent] = stack.back();
    stack.pop_back();
    auto it = children.find(pid);
    if (it == children.end()) continue;
    for (const auto& [cid, raw] : it->second) {
      if (!attached.insert(cid).second) continue;
      parent->Children.push_back(std::make_unique<TreeNode>(*raw));
      stack.emplace_back(cid, parent->Children.back().get());
    }
  }

  treeSortVisitor sorter;
  Walk(&sorter, *top);
  return top;
}

}  // namespace vorn::tracing

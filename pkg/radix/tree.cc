/*
 * Stores keys along paths of nodes, and sorts integer arrays in a separate routine that shares no
 * state with the tree. Lookups, inserts and deletes start at the root and strip each matched node
 * prefix from the search key until it is empty. Each edge label equals the first byte of its
 * child's prefix, and a node below the root has an entry or at least two children; splitting and
 * merging keep both rules. Key bytes are copied into a buffer that frees nothing before the tree
 * goes, so nodes hold plain views.
 */
#include "pkg/radix/tree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vorn::radix {
namespace {

// s must not be empty. The unsigned cast puts bytes from 0x80 up after ASCII, which matches
// string_view order.
uint8_t First(std::string_view s) { return static_cast<uint8_t>(s[0]); }

size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

}  // namespace

std::string_view buffer::Copy(std::string_view x) {
  if (x.empty()) return {};
  // A long copy leaves tail_ and free_ alone, so the current slab goes on being filled afterwards.
  if (x.size() > bufferSize) {
    blocks_.push_back(std::make_unique<char[]>(x.size()));
    std::memcpy(blocks_.back().get(), x.data(), x.size());
    return {blocks_.back().get(), x.size()};
  }
  // What is left of the old slab is given up: with 96 bytes free, a 100-byte copy opens a new one.
  if (free_ < x.size()) {
    blocks_.push_back(std::make_unique<char[]>(bufferSize));
    tail_ = blocks_.back().get();
    free_ = bufferSize;
  }
  char* p = tail_;
  std::memcpy(p, x.data(), x.size());
  tail_ += x.size();
  free_ -= x.size();
  return {p, x.size()};
}

namespace {

// The first edge whose label is not below label.
template <typename Edges>
auto LowerBound(Edges& edges, uint8_t label) {
  return std::lower_bound(edges.begin(), edges.end(), label,
                          [](const auto& e, uint8_t l) { return e.label < l; });
}

}  // namespace

Tree::Node* Tree::Node::getEdge(uint8_t label) const {
  if (edges.size() < 16) {
    for (const Edge& e : edges) {
      if (e.label == label) return e.node.get();
    }
    return nullptr;
  }
  auto it = LowerBound(edges, label);
  return it != edges.end() && it->label == label ? it->node.get() : nullptr;
}

void Tree::Node::addEdge(uint8_t label, std::unique_ptr<Node> child) {
  auto it = LowerBound(edges, label);
  // Inserting at the lower bound keeps the order that binary search needs; the label must not be
  // present yet.
  edges.insert(it, Edge{label, std::move(child)});
}

std::unique_ptr<Tree::Node> Tree::Node::replaceEdge(uint8_t label, std::unique_ptr<Node> child) {
  auto it = LowerBound(edges, label);
  if (it == edges.end() || it->label != label) {
    std::fprintf(stderr, "replacing missing edge\n");
    std::abort();
  }
  std::swap(it->node, child);
  return child;
}

std::unique_ptr<Tree::Node> Tree::Node::removeEdge(uint8_t label) {
  auto it = LowerBound(edges, label);
  if (it == edges.end() || it->label != label) return nullptr;
  std::unique_ptr<Node> child = std::move(it->node);
  edges.erase(it);
  return child;
}

std::unique_ptr<Tree::Node> Tree::newLeaf(std::string_view key, std::string_view prefix, int64_t value) {
  auto leaf = std::make_unique<Node>();
  leaf->leaf = Leaf{true, buf_.Copy(key), value};
  leaf->prefix = buf_.Copy(prefix);
  return leaf;
}

std::pair<int64_t, bool> Tree::Insert(std::string_view key, int64_t value) {
  std::unique_lock lock(mu_);
  Node* n = &root_;
  std::string_view search = key;
  for (;;) {
    if (search.empty()) {
      if (n->leaf.valid) return {n->leaf.val, false};
      n->leaf = Leaf{true, buf_.Copy(key), value};
      size_++;
      return {value, true};
    }
    Node* parent = n;
    n = parent->getEdge(First(search));
    if (n == nullptr) {
      parent->addEdge(First(search), newLeaf(key, search, value));
      size_++;
      return {value, true};
    }
    // At least 1, since the label matched the first byte, so a split never makes a node with an
    // empty prefix.
    const size_t c = CommonPrefix(search, n->prefix);
    if (c == n->prefix.size()) {
      search.remove_prefix(c);
      continue;
    }
    // Split n: a new node m takes the common part and gets n below it.
    size_++;
    // With "abc" stored, inserting "abd" gives c = 2: m becomes "ab", the old node shrinks to "c"
    // and a new leaf "d" joins it.
    auto m = std::make_unique<Node>();
    m->prefix = buf_.Copy(search.substr(0, c));
    Node* mp = m.get();
    std::unique_ptr<Node> old = parent->replaceEdge(First(search), std::move(m));
    const auto old_label = static_cast<uint8_t>(old->prefix[c]);
    old->prefix.remove_prefix(c);
    mp->addEdge(old_label, std::move(old));
    search.remove_prefix(c);
    if (search.empty()) {
      mp->leaf = Leaf{true, buf_.Copy(key), value};
    } else {
      mp->addEdge(First(search), newLeaf(key, search, value));
    }
    return {value, true};
  }
}

std::pair<int64_t, bool> Tree::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  const Node* n = &root_;
  std::string_view search = key;
  while (!search.empty()) {
    n = n->getEdge(First(search));
    if (n == nullptr || !search.starts_with(n->prefix)) return {0, false};
    search.remove_prefix(n->prefix.size());
  }
  if (n->leaf.valid) return {n->leaf.val, true};
  return {0, false};
}

int64_t Tree::DeletePrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  Node* parent = nullptr;
  Node* n = &root_;
  while (!prefix.empty()) {
    Node* child = n->getEdge(First(prefix));
    // Either may be the longer: "a" ends inside a node "ab", while "abc" passes through it and
    // goes on with "c".
    if (child == nullptr || !(child->prefix.starts_with(prefix) || prefix.starts_with(child->prefix))) return 0;
    prefix.remove_prefix(std::min(prefix.size(), child->prefix.size()));
    parent = n;
    n = child;
  }
  // Count the entries of n's subtree without recursion.
  int64_t count = 0;
  std::vector<const Node*> stack{n};
  while (!stack.empty()) {
    const Node* x = stack.back();
    stack.pop_back();
    if (x->leaf.valid) count++;
    for (const Edge& e : x->edges) stack.push_back(e.node.get());
  }
  if (parent == nullptr) {
    root_.leaf = Leaf{};
    root_.edges.clear();
  } else {
    // Unlink the emptied node so that Minimum and Maximum never reach a node
    // without entry and edges; then a parent left with one child and no
    // entry of its own is merged with that child.
    parent->removeEdge(First(n->prefix));
    // The root is left out because its prefix has to stay empty: searches do not compare it.
    if (parent != &root_ && parent->edges.size() == 1 && !parent->leaf.valid) {
      // Taken out first so that the child outlives the assignment to parent->edges, which destroys
      // the edge that held it.
      std::unique_ptr<Node> child = std::move(parent->edges[0].node);
      std::string joined(parent->prefix);
      joined.append(child->prefix);
      parent->prefix = buf_.Copy(joined);
      parent->leaf = child->leaf;
      parent->edges = std::move(child->edges);
    }
  }
  size_ -= count;
  return count;
}

int64_t Tree::Len() const {
  std::shared_lock lock(mu_);
  return size_;
}

Tree::Entry Tree::Minimum() const {
  std::shared_lock lock(mu_);
  const Node* n = &root_;
  // A node's key is a prefix of every key below it and so sorts first; the descent stops at the
  // first entry.
  while (!n->leaf.valid) {
    if (n->edges.empty()) return {};
    n = n->edges.front().node.get();
  }
  return {n->leaf.key, n->leaf.val, true};
}

Tree::Entry Tree::Maximum() const {
  std::shared_lock lock(mu_);
  // Keys below a node sort after its own, so entries on the way are passed over.
  const Node* n = &root_;
  while (!n->edges.empty()) n = n->edges.back().node.get();
  if (!n->leaf.valid) return {};
  return {n->leaf.key, n->leaf.val, true};
}

void SortUint64s(std::span<uint64_t> x, SortStats* stats) {
  SortStats local;
  SortStats& st = stats ? *stats : local;
  st = SortStats{};
  if (x.size() < 2) return;
  if (x.size() < minSize) {
    std::sort(x.begin(), x.end());
    return;
  }
  st.radix = true;
  std::vector<uint64_t> scratch(x.size());
  uint64_t* src = x.data();
  uint64_t* dst = scratch.data();
  const size_t n = x.size();
  for (int k = 0; k < bitSize; k += radix) {
    size_t counts[1 << radix] = {};
    bool sorted = true;
    uint64_t prev = src[0];
    for (size_t i = 0; i < n; i++) {
      const uint64_t v = src[i];
      counts[(v >> k) & 0xFF]++;
      sorted = sorted && prev <= v;
      prev = v;
    }
    st.countingPasses++;
    if (sorted) {
      // After an odd number of scatters the data lies in scratch. Eight full passes are even, so
      // the loop's normal end needs no copy.
      if (st.scatterPasses % 2 == 1) std::copy(src, src + n, x.data());
      return;
    }
    size_t pos = 0;
    // Turns counts into start positions: 2, 0, 3 becomes 0, 2, 2.
    for (size_t& c : counts) {
      const size_t here = c;
      c = pos;
      pos += here;
    }
    // Going forward keeps equal digits in their earlier order, which preserves the work of the
    // lower digits.
    for (size_t i = 0; i < n; i++) dst[counts[(src[i] >> k) & 0xFF]++] = src[i];
    std::swap(src, dst);
    st.scatterPasses++;
  }
}

}  // namespace vorn::radix

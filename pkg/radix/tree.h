// A compressed prefix tree from byte-string keys to signed 64-bit values.
//
// Every operation takes the tree's read-write lock for its whole duration,
// so a tree may be shared by several tasks. Keys and prefixes are copies kept
// in 4 KiB slabs owned by the tree; callers may reuse their key buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::radix {

// Keys of up to this many bytes share slabs of this size.
inline constexpr size_t bufferSize = 4096;

// The free tail of the current key slab. Copies of at most bufferSize bytes
// are cut from shared slabs, longer ones get an allocation of their own.
// Copies live as long as the buffer.
class buffer {
 public:
  buffer() = default;
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;

  std::string_view Copy(std::string_view x);
  // Number of allocations made so far (slabs and long copies).
  size_t allocations() const { return blocks_.size(); }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* tail_ = nullptr;
  size_t free_ = 0;
};

class Tree {
 public:
  // Minimum/Maximum answer. The key views the tree's own copy, valid while
  // the tree lives.
  struct Entry {
    std::string_view key;
    int64_t value = 0;
    bool ok = false;
  };

  Tree() = default;  // an empty tree
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Adds the key if absent and returns (value, true); a present key keeps
  // its value, which is returned with false.
  std::pair<int64_t, bool> Insert(std::string_view key, int64_t value);
  // (value, true) if present, else (0, false).
  std::pair<int64_t, bool> Get(std::string_view key) const;
  // Removes every entry whose key starts with prefix; returns the number removed.
  int64_t DeletePrefix(std::string_view prefix);
  int64_t Len() const;
  // The entry with the smallest and the largest key.
  Entry Minimum() const;
  Entry Maximum() const;

 private:
  friend struct TreeTestPeer;
  struct Node;
  struct Edge {
    uint8_t label;
    std::unique_ptr<Node> node;
  };
  struct Leaf {
    bool valid = false;
    std::string_view key;
    int64_t val = 0;
  };
  struct Node {
    Leaf leaf;
    std::string_view prefix;
    std::vector<Edge> edges;  // ascending by label, labels unique

    Node* getEdge(uint8_t label) const;
    void addEdge(uint8_t label, std::unique_ptr<Node> child);
    // Puts child in place of the edge's node and returns the node it replaced.
    std::unique_ptr<Node> replaceEdge(uint8_t label, std::unique_ptr<Node> child);
    std::unique_ptr<Node> removeEdge(uint8_t label);
  };

  // A node holding the entry {copy of key, value} under a copy of prefix.
  std::unique_ptr<Node> newLeaf(std::string_view key, std::string_view prefix, int64_t value);

  mutable std::shared_mutex mu_;
  Node root_;
  int64_t size_ = 0;
  buffer buf_;
};

// Sorting statistics, for tests and benchmarks.
struct SortStats {
  bool radix = false;     // the radix sort ran (else a comparison sort)
  int countingPasses = 0;  // passes that counted digits
  int scatterPasses = 0;   // passes that moved the data
};

// Inputs of this length and more are radix sorted.
inline constexpr size_t minSize = 256;
inline constexpr int radix = 8;     // bits per sorting digit
inline constexpr int bitSize = 64;  // bits per sorted value

// Sorts x ascending in place: a comparison sort below minSize values, else
// a byte-wise least-significant-digit radix sort that stops as soon as the
// data is in order.
void SortUint64s(std::span<uint64_t> x, SortStats* stats = nullptr);

}  // namespace vorn::radix

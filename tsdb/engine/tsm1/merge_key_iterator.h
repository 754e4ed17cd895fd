// A walk over the keys of several TSM files as one ascending stream of
// distinct keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tsdb/engine/tsm1/reader.h"

namespace vorn::tsm1 {

// The keys of one file from a position on. The file must stay open, and its
// keys valid, while the iterator and the keys it loaded are in use.
struct keyIterator {
  TSMFile* f = nullptr;
  int c = 0;  // index position of the next key to load
  int n = 0;  // the file's key count, taken when the iterator was made
  std::string_view key;  // the key loaded last (a view into the file)
  uint8_t typ = 0;       // its block type

  // Loads the key at c; false once c reaches n.
  bool next();
};

// An iterator over f from the first key at or after seek (every key when
// seek is empty), holding that first key; nothing when there is none.
std::optional<keyIterator> newKeyIterator(TSMFile* f, std::string_view seek);

// Yields every distinct key of its files once, ascending (bytewise), with its
// block type. When several files hold a key, the type is that of the file
// the heap yields it from first. It takes no references and no locks: the
// caller keeps every file open for as long as it uses the iterator and the
// keys it returned. One task at a time.
class mergeKeyIterator {
 public:
  mergeKeyIterator(std::span<TSMFile* const> files, std::string_view seek);
  mergeKeyIterator(const mergeKeyIterator&) = delete;
  mergeKeyIterator& operator=(const mergeKeyIterator&) = delete;

  // Moves to the next distinct key; false at the end, and ever after.
  bool Next();
  // The current key and its block type: empty and 0 before the first Next,
  // the last key after the end.
  std::pair<std::string_view, uint8_t> Read() const { return {key_, typ_}; }

 private:
  // A binary min-heap of file iterators ordered by key.
  void siftDown(size_t i);

  std::vector<keyIterator> itrs_;
  std::string_view key_;
  uint8_t typ_ = 0;
  bool started_ = false;  // a key has been yielded
};

// A merge iterator over files (non-owning views) from seek on.
std::unique_ptr<mergeKeyIterator> newMergeKeyIterator(std::span<TSMFile* const> files, std::string_view seek);
std::unique_ptr<mergeKeyIterator> newMergeKeyIterator(std::span<const std::shared_ptr<TSMFile>> files,
                                                      std::string_view seek);

}  // namespace vorn::tsm1

/*
 * Merges the keys of several TSM files through a binary min-heap of per-file iterators. The
 * constructor makes one for each file that has a key to give from seek on, with that key already
 * loaded, and orders them into a heap. Next takes the key at the root, advances that iterator,
 * restores the heap and drops the key when it repeats the one before.
 */
#include "tsdb/engine/tsm1/merge_key_iterator.h"

namespace vorn::tsm1 {

bool keyIterator::next() {
  if (c >= n) return false;
  std::tie(key, typ) = f->KeyAt(c);
  ++c;
  return true;
}

std::optional<keyIterator> newKeyIterator(TSMFile* f, std::string_view seek) {
  keyIterator it;
  it.f = f;
  it.n = f->KeyCount();
  it.c = seek.empty() ? 0 : f->Seek(seek);
  // A file with nothing left gives no iterator, so the heap holds only iterators with a loaded key
  // to compare.
  if (it.c >= it.n) return std::nullopt;
  it.next();
  return it;
}

mergeKeyIterator::mergeKeyIterator(std::span<TSMFile* const> files, std::string_view seek) {
  itrs_.reserve(files.size());
  for (TSMFile* f : files) {
    if (auto it = newKeyIterator(f, seek)) itrs_.push_back(*it);
  }
  // Sifts from the last parent up to the root: five iterators sift positions 1 and 0, while none
  // or one needs no pass.
  for (size_t i = itrs_.size() / 2; i-- > 0;) siftDown(i);
}

void mergeKeyIterator::siftDown(size_t i) {
  const size_t n = itrs_.size();
  for (;;) {
    size_t smallest = i;
    const size_t l = 2 * i + 1, r = l + 1;
    // string_view compares bytes as unsigned char, a proper prefix first.
    if (l < n && itrs_[l].key < itrs_[smallest].key) smallest = l;
    if (r < n && itrs_[r].key < itrs_[smallest].key) smallest = r;
    if (smallest == i) return;
    std::swap(itrs_[i], itrs_[smallest]);
    i = smallest;
  }
}

bool mergeKeyIterator::Next() {
  const bool merging = itrs_.size() > 1;
  while (!itrs_.empty()) {
    keyIterator& top = itrs_.front();
    // Taken before top.next() overwrites both fields in place and siftDown puts another iterator
    // at the front.
    const std::string_view key = top.key;
    const uint8_t typ = top.typ;
    if (top.next()) {
      siftDown(0);
    } else {
      // The last iterator replaces the finished root; when it was the only one, the heap becomes
      // empty and nothing is sifted.
      itrs_.front() = itrs_.back();
      itrs_.pop_back();
      if (!itrs_.empty()) siftDown(0);
    }
    // Equal keys leave the heap one after another; every copy after the
    // first is skipped, also once a single file iterator remains.
    if ((merging || started_) && key == key_) continue;
    key_ = key;
    typ_ = typ;
    started_ = true;
    return true;
  }
  return false;
}

std::unique_ptr<mergeKeyIterator> newMergeKeyIterator(std::span<TSMFile* const> files, std::string_view seek) {
  return std::make_unique<mergeKeyIterator>(files, seek);
}

std::unique_ptr<mergeKeyIterator> newMergeKeyIterator(std::span<const std::shared_ptr<TSMFile>> files,
                                                      std::string_view seek) {
  std::vector<TSMFile*> raw;
  raw.reserve(files.size());
  for (const auto& f : files) raw.push_back(f.get());
  return std::make_unique<mergeKeyIterator>(raw, seek);
}

}  // namespace vorn::tsm1

/*
 * Implements the growth, widening and moving that the inline fast paths in the header leave out. A
 * push that does not fit goes through PushSlow, which widens the entries, enlarges the block
 * through TableMemory, or both, and then stores the value. TableMemory keeps small blocks on the
 * heap and, where mapping is enabled, large ones in pages. Since a block may move, data_ is set
 * again by Attach after memory_ changes, and WordColumnsAppender reloads its cached copy of a
 * column after a slow push.
 */
#include "tamsel/src/worker/heap_snapshot/narrow_list.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace tamsel {
namespace {

// Blocks from this size on get pages of their own. Builds that check memory
// accesses keep every block on the heap, where the checker sees them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kMapBlocks = false;
#else
constexpr bool kMapBlocks = true;
#endif
#else
constexpr bool kMapBlocks = true;
#endif
constexpr size_t kMapFrom = size_t{1} << 18;

// With pages of 4096 bytes, 5000 becomes 8192 and 4096 stays. size_ holds the unrounded length, so
// unmapping and remapping round it again to get the length that was mapped.
size_t PageRounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Entries are read four bytes at a time: the block has room for that past
// its last entry.
constexpr size_t kPadding = 4;

// Width 0 gives 0, 1 gives 255, 3 gives 0xffffff. Width 4 is a case of its own because shifting a
// 32-bit value by 32 is undefined.
uint32_t LimitOf(unsigned width) { return width >= 4 ? UINT32_MAX : (uint32_t{1} << (8 * width)) - 1; }

}  // namespace

TableMemory& TableMemory::operator=(TableMemory&& other) noexcept {
  if (this != &other) {
    Free();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void TableMemory::Free() {
  if (data_ != nullptr) {
    if (mapped_) {
      ::munmap(data_, PageRounded(size_));
    } else {
      std::free(data_);
    }
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

// Each throw comes before any member changes, so after a failure the old block is still held
// intact.
void TableMemory::Resize(size_t bytes) {
  if (bytes == size_) return;
  if (bytes == 0) {
    Free();
    return;
  }
  const bool map = kMapBlocks && bytes >= kMapFrom;
  if (map && mapped_) {
    // Pages move rather than bytes; new pages read as 0.
    void* moved = ::mremap(data_, PageRounded(size_), PageRounded(bytes), MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<unsigned char*>(moved);
    size_ = bytes;
    return;
  }
  if (!map && !mapped_) {
    void* grown = std::realloc(data_, bytes);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<unsigned char*>(grown);
    // realloc leaves the added bytes undefined.
    if (bytes > size_) std::memset(data_ + size_, 0, bytes - size_);
    size_ = bytes;
    return;
  }
  // The block changes between heap and pages, or a first block is large enough to be mapped:
  // neither realloc nor mremap can do that, so the bytes are copied.
  unsigned char* fresh = nullptr;
  if (map) {
    void* pages = ::mmap(nullptr, PageRounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    fresh = static_cast<unsigned char*>(pages);
  } else {
    fresh = static_cast<unsigned char*>(std::calloc(bytes, 1));
    if (fresh == nullptr) throw std::bad_alloc();
  }
  if (data_ != nullptr) std::memcpy(fresh, data_, std::min(size_, bytes));
  Free();
  data_ = fresh;
  size_ = bytes;
  mapped_ = map;
}

// For 5 entries up to 300 the width is 2 and the block 5 * 2 + 4 = 14 bytes. With width 0 the
// entries need no block.
NarrowList::NarrowList(size_t count, uint32_t largest)
    : size_(count), capacity_(count), width_(WidthFor(largest)), mask_(LimitOf(width_)) {
  if (width_ != 0 && count != 0) memory_.Resize(count * width_ + kPadding);
  Attach();
}

NarrowList& NarrowList::operator=(NarrowList&& other) noexcept {
  if (this != &other) {
    memory_ = std::move(other.memory_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    width_ = std::exchange(other.width_, 0);
    mask_ = std::exchange(other.mask_, 0);
    // data_ may point at zeros_ inside the list itself, so it cannot be taken over from `other`:
    // both lists set it anew.
    Attach();
    other.Attach();
  }
  return *this;
}

void NarrowList::Attach() {
  data_ = memory_.data() != nullptr ? memory_.data() : zeros_;
}

// The width stays, so a list filled again starts as wide as it was.
void NarrowList::Free() {
  memory_.Free();
  size_ = 0;
  capacity_ = 0;
  Attach();
}

// At width 0 just the capacity is noted; Widen allocates for it later.
void NarrowList::Reserve(size_t count) {
  capacity_ = count;
  if (width_ != 0) memory_.Resize(capacity_ * width_ + kPadding);
  Attach();
}

// Growing by half keeps the cost per push constant on average: from empty, capacities run 16, 40,
// 76.
void NarrowList::Grow(size_t count) { Reserve(std::max(count, capacity_ + capacity_ / 2 + 16)); }

void NarrowList::PushSlow(uint32_t value) {
  // Must come before Set, which stores just the bits within mask_.
  if (value > mask_) Widen(WidthFor(value));
  if (size_ == capacity_) Grow(size_ + 1);
  Write().Set(size_, value);
  ++size_;
}

// From width 1 to 2, entry 3 moves from byte 3 to bytes 6 and 7. The width changes last, as the
// loop reads with the old one and Resize may throw.
void NarrowList::Widen(unsigned width) {
  const unsigned old = width_;
  if (capacity_ != 0) memory_.Resize(capacity_ * width + kPadding);
  Attach();
  // Wider entries start no earlier than narrower ones: rewriting from the
  // last entry to the first never overwrites an entry not yet read.
  unsigned char* base = memory_.data();
  for (size_t i = size_; i-- > 0;) {
    uint32_t v = 0;
    if (old != 0) std::memcpy(&v, base + i * old, old);
    std::memcpy(base + i * width, &v, width);
  }
  width_ = width;
  mask_ = LimitOf(width);
}

// Compares values, so lists of different widths can be equal.
bool NarrowList::operator==(const NarrowList& other) const {
  if (other.size_ != size_) return false;
  for (size_t i = 0; i < size_; ++i) {
    if ((*this)[i] != other[i]) return false;
  }
  return true;
}

// Drops the columns held so far. The divider cannot take 0, hence at least one field.
void WordColumns::SetFields(uint32_t fields) {
  fields = std::max<uint32_t>(fields, 1);
  columns_.clear();
  columns_.resize(fields);
  divider_ = FastDivider(fields);
  size_ = 0;
  next_ = 0;
}

// Going from 3 to 7 fields, word 7 moves from entry 2 of column 1 to entry 1 of column 0. Both
// copies exist until the final move.
void WordColumns::Regroup(uint32_t fields) {
  fields = std::max<uint32_t>(fields, 1);
  if (fields == this->fields()) return;
  WordColumns regrouped(fields);
  regrouped.reserve(size_);
  for (size_t w = 0; w < size_; ++w) regrouped.push_back((*this)[w]);
  *this = std::move(regrouped);
}

void WordColumns::reserve(size_t words) {
  // The extra entry covers a partial last record: 10 words in 3 columns reserve 4 each, which
  // column 0 needs.
  for (NarrowList& column : columns_) column.reserve(words / columns_.size() + 1);
}

size_t WordColumns::bytes() const {
  size_t total = 0;
  for (const NarrowList& column : columns_) total += column.bytes();
  return total;
}

bool WordColumns::operator==(const WordColumns& other) const {
  if (other.size_ != size_) return false;
  for (size_t w = 0; w < size_; ++w) {
    if ((*this)[w] != other[w]) return false;
  }
  return true;
}

// Starts at the list's next_, so a record left partial is continued.
WordColumnsAppender::WordColumnsAppender(WordColumns& words)
    : words_(words), direct_(words.columns_.size() > kMaxColumns), count_(words.columns_.size()), next_(words.next_) {
  if (direct_) return;
  for (size_t i = 0; i < count_; ++i) Load(i);
}

void WordColumnsAppender::Load(size_t i) {
  const NarrowList& list = words_.columns_[i];
  columns_[i] = Column{list.data_, list.width_, list.mask_, list.size_, list.capacity_};
}

void WordColumnsAppender::Slow(uint32_t value) {
  NarrowList& list = words_.columns_[next_];
  // The list's own size lags behind the cached one; without this the push would overwrite entries
  // already appended.
  list.size_ = columns_[next_].size;
  list.push_back(value);
  // The push may have changed the block, width, mask and capacity.
  Load(next_);
}

// Until this runs, the list's sizes and next column are out of date. Direct appends have already
// updated them.
void WordColumnsAppender::Flush() {
  if (direct_) return;
  for (size_t i = 0; i < count_; ++i) words_.columns_[i].size_ = columns_[i].size;
  words_.size_ += added_;
  words_.next_ = next_;
  added_ = 0;
}

bool StringTable::operator==(const std::vector<std::string>& other) const {
  if (other.size() != size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if ((*this)[i] != other[i]) return false;
  }
  return true;
}

}  // namespace tamsel

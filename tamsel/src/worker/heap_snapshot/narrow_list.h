// Compact storage for the large tables of a heap snapshot.
//
// NarrowList holds unsigned 32-bit values in the fewest whole bytes per entry
// (0 to 4) that hold the largest value stored so far; storing a larger value
// widens the whole list. Width 0 stores nothing: every entry is 0.
// WordColumns holds a list of words in their order as a number of such
// lists, one per field of a record, so that each field takes the width of
// its own values. StringTable holds texts back to back in one block.
//
// Large blocks are pages mapped for the one table, so that a table freed
// gives its memory back to the system at once.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsel {

static_assert(std::endian::native == std::endian::little, "tables store their entries little-endian");

// One block of zero-initialized bytes. Not copyable.
class TableMemory {
 public:
  TableMemory() = default;
  ~TableMemory() { Free(); }
  TableMemory(TableMemory&& other) noexcept { *this = std::move(other); }
  TableMemory& operator=(TableMemory&& other) noexcept;
  TableMemory(const TableMemory&) = delete;
  TableMemory& operator=(const TableMemory&) = delete;

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  // Makes the block `bytes` long, keeping its first bytes; new bytes are 0.
  // Throws std::bad_alloc when the memory cannot be had.
  void Resize(size_t bytes);
  void Free();

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// Division and remainder by a fixed divisor for numerators below 2^32, by
// multiplication (the divisor must not be 0).
class FastDivider {
 public:
  explicit FastDivider(uint32_t divisor = 1)
      : divisor_(divisor), magic_(divisor == 1 ? 0 : UINT64_MAX / divisor + 1) {}
  uint32_t divisor() const { return divisor_; }
  uint32_t Divide(uint32_t n) const {
    if (magic_ == 0) return n;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(magic_) * n) >> 64);
  }
  uint32_t Remainder(uint32_t n) const {
    if (magic_ == 0) return 0;
    uint64_t low = magic_ * n;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * divisor_) >> 64);
  }

 private:
  uint32_t divisor_;
  uint64_t magic_;
};

class NarrowList {
 public:
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = uint32_t;

    Iterator() = default;
    Iterator(const NarrowList* list, size_t i) : list_(list), i_(i) {}
    uint32_t operator*() const { return (*list_)[i_]; }
    uint32_t operator[](difference_type d) const { return (*list_)[i_ + d]; }
    Iterator& operator++() { return ++i_, *this; }
    Iterator operator++(int) { return Iterator(list_, i_++); }
    Iterator& operator--() { return --i_, *this; }
    Iterator operator--(int) { return Iterator(list_, i_--); }
    Iterator& operator+=(difference_type d) { return i_ += d, *this; }
    Iterator& operator-=(difference_type d) { return i_ -= d, *this; }
    Iterator operator+(difference_type d) const { return Iterator(list_, i_ + d); }
    friend Iterator operator+(difference_type d, Iterator it) { return it + d; }
    Iterator operator-(difference_type d) const { return Iterator(list_, i_ - d); }
    difference_type operator-(const Iterator& o) const { return static_cast<difference_type>(i_ - o.i_); }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }
    auto operator<=>(const Iterator& o) const { return i_ <=> o.i_; }

   private:
    const NarrowList* list_ = nullptr;
    size_t i_ = 0;
  };

  // Reads entries; valid until the list next changes its width or size.
  // Copied into loops so that the compiler keeps it in registers.
  struct Reader {
    const unsigned char* data;
    uint32_t width;
    uint32_t mask;
    uint32_t operator[](size_t i) const {
      uint32_t v;
      std::memcpy(&v, data + i * width, 4);
      return v & mask;
    }
  };
  // Writes entries that fit the list's width (the caller sized the list for
  // them); valid like a Reader.
  struct Writer : Reader {
    unsigned char* out;
    void Set(size_t i, uint32_t value) const {
      assert(value <= this->mask);
      unsigned char* p = out + i * this->width;
      uint32_t v;
      std::memcpy(&v, p, 4);
      v = (v & ~this->mask) | (value & this->mask);
      std::memcpy(p, &v, 4);
    }
  };

  NarrowList() = default;
  // `count` entries of 0, wide enough for values up to `largest`.
  NarrowList(size_t count, uint32_t largest);
  NarrowList(NarrowList&& other) noexcept { *this = std::move(other); }
  NarrowList& operator=(NarrowList&& other) noexcept;
  NarrowList(const NarrowList&) = delete;
  NarrowList& operator=(const NarrowList&) = delete;

  // Bytes per entry that hold `value`.
  static unsigned WidthFor(uint32_t value) {
    return value == 0 ? 0 : value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffff ? 3 : 4;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  unsigned width() const { return width_; }
  // Bytes held, for reports of memory use.
  size_t bytes() const { return memory_.size(); }

  Reader Read() const { return Reader{data_, width_, mask_}; }
  Writer Write() { return Writer{{data_, width_, mask_}, data_}; }

  uint32_t operator[](size_t i) const { return Read()[i]; }
  void Set(size_t i, uint32_t value) {
    if (value > mask_) Widen(WidthFor(value));
    Write().Set(i, value);
  }
  void push_back(uint32_t value) {
    if (value > mask_ || size_ == capacity_) return PushSlow(value);
    Write().Set(size_, value);
    ++size_;
  }
  void reserve(size_t count) {
    if (count > capacity_) Reserve(count);
  }
  // Widens the list, if need be, to hold `value`.
  void Fit(uint32_t value) {
    if (value > mask_) Widen(WidthFor(value));
  }
  // Gives the memory back; the list is empty afterwards.
  void Free();

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }

  template <typename T>
  bool operator==(const std::vector<T>& other) const {
    if (other.size() != size_) return false;
    for (size_t i = 0; i < size_; ++i) {
      if (static_cast<T>((*this)[i]) != other[i]) return false;
    }
    return true;
  }
  bool operator==(const NarrowList& other) const;

 private:
  friend class WordColumnsAppender;

  void PushSlow(uint32_t value);
  void Widen(unsigned width);
  void Grow(size_t count);
  void Reserve(size_t count);
  void Attach();

  TableMemory memory_;
  // Where a list without memory of its own (width 0, or no entries) reads
  // its zeros and writes them back.
  unsigned char zeros_[4] = {};
  unsigned char* data_ = zeros_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  unsigned width_ = 0;
  uint32_t mask_ = 0;  // the largest value the width holds
};

// Words in their order, kept as `fields` columns: word w is entry
// w / fields of column w % fields.
class WordColumns {
 public:
  explicit WordColumns(uint32_t fields = 1) { SetFields(fields); }
  WordColumns(WordColumns&&) noexcept = default;
  WordColumns& operator=(WordColumns&&) noexcept = default;

  // Sets the number of columns of an empty list (0 counts as 1).
  void SetFields(uint32_t fields);
  // Rearranges the words into `fields` columns; their order stays.
  void Regroup(uint32_t fields);
  uint32_t fields() const { return divider_.divisor(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t operator[](size_t w) const {
    uint32_t word = static_cast<uint32_t>(w);
    return columns_[divider_.Remainder(word)][divider_.Divide(word)];
  }
  const NarrowList& Column(uint32_t field) const { return columns_[field]; }
  void push_back(uint32_t value) {
    columns_[next_].push_back(value);
    if (++next_ == columns_.size()) next_ = 0;
    ++size_;
  }
  // Room for `words` words in all.
  void reserve(size_t words);
  size_t bytes() const;

  bool operator==(const WordColumns& other) const;
  template <typename T>
  bool operator==(const std::vector<T>& other) const {
    if (other.size() != size_) return false;
    for (size_t i = 0; i < size_; ++i) {
      if ((*this)[i] != other[i]) return false;
    }
    return true;
  }

 private:
  friend class WordColumnsAppender;

  std::vector<NarrowList> columns_;
  FastDivider divider_;
  size_t size_ = 0;
  size_t next_ = 0;
};

// Appends words to a WordColumns as push_back does, with the columns' state
// held here between words. The list must not be used otherwise while the
// appender lives.
class WordColumnsAppender {
 public:
  explicit WordColumnsAppender(WordColumns& words);
  ~WordColumnsAppender() { Flush(); }
  WordColumnsAppender(const WordColumnsAppender&) = delete;
  WordColumnsAppender& operator=(const WordColumnsAppender&) = delete;

  void push_back(uint32_t value) {
    if (direct_) return words_.push_back(value);
    Column& c = columns_[next_];
    if (value > c.mask || c.size == c.capacity) {
      Slow(value);
    } else {
      NarrowList::Writer{{c.out, c.width, c.mask}, c.out}.Set(c.size, value);
      ++c.size;
    }
    if (++next_ == count_) next_ = 0;
    ++added_;
  }

 private:
  struct Column {
    unsigned char* out;
    uint32_t width;
    uint32_t mask;
    size_t size;
    size_t capacity;
  };
  static constexpr size_t kMaxColumns = 8;

  void Load(size_t i);
  void Slow(uint32_t value);
  void Flush();

  WordColumns& words_;
  // More columns than kMaxColumns are appended to directly.
  bool direct_;
  size_t count_;
  size_t next_;
  size_t added_ = 0;
  Column columns_[kMaxColumns];
};

// Texts back to back in one block, each found by its start.
class StringTable {
 public:
  StringTable() = default;
  StringTable(StringTable&&) noexcept = default;
  StringTable& operator=(StringTable&&) noexcept = default;

  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  std::string_view operator[](size_t i) const {
    size_t from = starts_[i];
    size_t to = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
    return std::string_view(text_.data() + from, to - from);
  }
  void push_back(std::string_view text) {
    starts_.push_back(text_.size());
    text_.append(text);
  }
  size_t bytes() const { return text_.capacity() + starts_.capacity() * sizeof(size_t); }

  bool operator==(const StringTable& other) const { return starts_ == other.starts_ && text_ == other.text_; }
  bool operator==(const std::vector<std::string>& other) const;

 private:
  std::string text_;
  std::vector<size_t> starts_;
};

}  // namespace tamsel

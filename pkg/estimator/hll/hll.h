// HyperLogLog++ cardinality sketch with a sparse form for small sets and a
// dense register array for large ones.
//
// Binary form (all multi-byte integers unsigned 32-bit big-endian):
//   version (1 byte, written as 2), precision p (1 byte), sparse flag (1 byte:
//   1 sparse, anything else dense), then
//   sparse: n (4), n temporary-set codes (4 each, any order), list count (4),
//           list last value (4), list byte length L (4), L list bytes;
//   dense:  register count R = 2^p (4), R registers (1 byte each).
// The sparse precision is not stored: a stored sketch is read back with the
// default sparse precision, which is what every stored sketch is written with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/estimator/estimator.h"

namespace vorn::hll {

inline constexpr uint8_t kMinPrecision = 4;
inline constexpr uint8_t kMaxPrecision = 18;
// Sparse precision of every stored sketch; also the largest one, since an
// encoded sparse value (index, rank and flag) must fit in 32 bits.
inline constexpr uint8_t kDefaultSparsePrecision = 25;
inline constexpr uint8_t kVersion = 2;

// Header bytes: version, precision, sparse flag.
inline constexpr size_t kHeaderSize = 3;
// Shortest data UnmarshalBinary accepts.
inline constexpr size_t kMinMarshalledSize = 12;

// A sorted list of 32-bit values stored as LEB128 deltas.
struct CompressedList {
  uint32_t count = 0;  // values held
  uint32_t last = 0;   // last value appended
  std::vector<uint8_t> b;

  explicit CompressedList(uint32_t byteCapacity = 0) { b.reserve(byteCapacity); }

  void Append(uint32_t v);

  // Walks the values in order. The list must outlive the iterator and stay
  // unchanged while it is used.
  class Iterator {
   public:
    explicit Iterator(const CompressedList& l) : list_(&l) {}
    bool HasNext() const { return pos_ < list_->b.size(); }
    uint32_t Next();
    uint32_t Peek() const;

   private:
    // Decodes the value at pos_; returns it and the position after it.
    std::pair<uint32_t, size_t> decode() const;
    const CompressedList* list_;
    size_t pos_ = 0;
    uint32_t prev_ = 0;
  };
  Iterator Iter() const { return Iterator(*this); }
};

class Plus;

// A new empty sketch in sparse form. Precision p must lie in 4..18, sparse
// precision pp in p..25.
Result<Plus> NewPlus(uint8_t p, uint8_t pp = kDefaultSparsePrecision);

// The sketch. No lock: Add, Count (in sparse form), Merge and UnmarshalBinary
// change it, and callers serialise all operations on one sketch.
class Plus final : public estimator::Sketch {
 public:
  Plus(const Plus&) = default;
  Plus& operator=(const Plus&) = default;
  Plus(Plus&&) noexcept = default;
  Plus& operator=(Plus&&) noexcept = default;

  void Add(std::string_view value) override;
  size_t Bytes() const override;
  std::unique_ptr<estimator::Sketch> Clone() const override;
  // Merges the temporary set first when sparse, so it changes the sketch.
  uint64_t Count() override;
  Result<std::string> MarshalBinary() const override;
  Error Merge(const estimator::Sketch* other) override;
  Error UnmarshalBinary(std::span<const uint8_t> data) override;

  uint8_t Precision() const { return p_; }
  bool Sparse() const { return sparse_; }

  // Encoded sparse value of a 64-bit hash, and its register index and rank.
  uint32_t EncodeHash(uint64_t x) const;
  std::pair<uint32_t, uint8_t> DecodeHash(uint32_t k) const;

 private:
  friend Result<Plus> NewPlus(uint8_t p, uint8_t pp);
  Plus(uint8_t p, uint8_t pp);

  void insert(uint32_t index, uint8_t rank) {
    if (rank > denseList_[index]) denseList_[index] = rank;
  }
  void mergeSparse();
  void toNormal();

  uint8_t p_;
  uint8_t pp_;
  uint32_t m_;
  uint32_t mp_;
  double alpha_;
  bool sparse_ = true;
  std::unordered_set<uint32_t> tmpSet_;
  std::vector<uint8_t> denseList_;
  std::optional<CompressedList> sparseList_;
};

}  // namespace vorn::hll

// The container contract of the Roaring bitmap.
//
// A bitmap splits each 32-bit value into a 16-bit key (the high half) and a
// 16-bit low half, and keeps the low halves of one key in one container of
// one of three kinds: arrayContainer (a sorted list of at most 4096 values),
// bitmapContainer (a field of 65536 bits with a cached count) and
// runContainer16 (sorted, separated runs of consecutive values). Every kind
// answers the operations of `container` below.
//
// Conventions:
// - Operations whose names begin with i (and lazyIOR) work in place and
//   return the container that now holds the result: the receiver, or a
//   replacement of another kind. The caller stores what comes back in place
//   of the receiver and does not use the receiver again when another
//   container came back.
// - Every other operation changes neither operand; a container it returns is
//   new, never the receiver or the argument (toEfficientContainer excepted).
// - Ranges are a start (inclusive) and an end (exclusive) with
//   0 <= start <= end <= 65536; counts and positions are signed 64-bit.
// - A container is not safe for concurrent changes; reading operations may
//   run at the same time (the run container caches its count in an atomic
//   word).
// - Containers are held through Ref, an intrusive shared handle: a container
//   lives as long as its longest holder (bitmaps share containers through
//   copy-on-write, iterators hold the container they walk).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "pkg/errors/error.h"

namespace vorn::bufio {
class ReadSource;
class WriteSink;
}  // namespace vorn::bufio

namespace vorn::roaring {

// Kind codes.
using contype = uint8_t;
inline constexpr contype bitmapContype = 0;
inline constexpr contype arrayContype = 1;
inline constexpr contype run16Contype = 2;
inline constexpr contype run32Contype = 3;  // declared; no container is of this kind

inline constexpr int64_t arrayDefaultMaxSize = 4096;
inline constexpr int64_t arrayLazyLowerBound = 1024;
inline constexpr int64_t maxCapacity = 65536;
inline constexpr int64_t maxLowBit = 65535;
inline constexpr int64_t invalidCardinality = -1;
inline constexpr int64_t wordSizeInBits = 64;
inline constexpr int64_t wordSizeInBytes = 8;
inline constexpr int64_t bitmapContainerWords = 1024;
// Sizes by which the kinds are weighed against each other: the bitmap
// container as 32 + 8192 bytes; the run container in memory as 48 + 4 bytes a
// run, serialized as 2 + 4 bytes a run.
inline constexpr int64_t bcBaseBytes = 32;
inline constexpr int64_t baseRc16Size = 48;
inline constexpr int64_t perIntervalRc16Size = 4;
inline constexpr int64_t baseDiskRc16Size = 2;

// A shared handle to a reference-counted object (a container).
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->retain();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <typename U>
  Ref(const Ref<U>& o) : Ref(o.get()) {}
  template <typename U>
  Ref(Ref<U>&& o) noexcept : p_(o.release()) {}
  ~Ref() { reset(); }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->drop();
  }
  // Gives up the reference without dropping it.
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

template <typename T, typename... Args>
Ref<T> makeRef(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

// An ascending (or descending) walk over one container's values. next is
// called only after hasNext answered true.
class shortIterable {
 public:
  virtual ~shortIterable() = default;
  virtual bool hasNext() = 0;
  virtual uint16_t next() = 0;
};

// A batch walk: nextMany writes up to buf.size() further values, each as
// (hs OR value), from buf[0] on, and returns how many it wrote; 0 once the
// container is exhausted.
class manyIterable {
 public:
  virtual ~manyIterable() = default;
  virtual int64_t nextMany(uint32_t hs, std::span<uint32_t> buf) = 0;
};

class container;
using ContainerRef = Ref<container>;

class container {
 public:
  container(const container&) = delete;
  container& operator=(const container&) = delete;
  virtual ~container() = default;

  contype containerType() const { return kind_; }

  // The values as text, per kind.
  virtual std::string String() const = 0;
  // Every value v moved to v + x: sums below 65536 in the first container,
  // sums of 65536 and above, less 65536, in the second.
  virtual std::array<ContainerRef, 2> addOffset(uint16_t x) const = 0;
  virtual ContainerRef and_(const container& o) const = 0;
  virtual int64_t andCardinality(const container& o) const = 0;
  virtual ContainerRef andNot(const container& o) const = 0;
  // A deep copy of the same kind with storage of its own.
  virtual ContainerRef clone() const = 0;
  virtual bool contains(uint16_t x) const = 0;
  // The same set of values, whatever the kinds.
  virtual bool equals(const container& o) const = 0;
  // Writes (v OR mask) for each value v in ascending order into x[i], x[i+1],
  // ...; x has room.
  virtual void fillLeastSignificant16bits(std::span<uint32_t> x, int64_t i, uint32_t mask) const = 0;
  // Exact, except -1 on a bitmap container built by a lazy union.
  virtual int64_t getCardinality() const = 0;
  virtual std::unique_ptr<manyIterable> getManyIterator() const = 0;
  virtual std::unique_ptr<shortIterable> getReverseIterator() const = 0;
  virtual std::unique_ptr<shortIterable> getShortIterator() const = 0;
  // In-memory size: array 2 x values, bitmap 8192, run 48 + 4 x runs.
  virtual int64_t getSizeInBytes() const = 0;
  // Adds x without changing kind; true when it was absent.
  virtual bool iadd(uint16_t x) = 0;
  virtual ContainerRef iaddRange(int64_t start, int64_t end) = 0;
  virtual ContainerRef iaddReturnMinimized(uint16_t x) = 0;
  virtual ContainerRef iand(const container& o) = 0;
  virtual ContainerRef iandNot(const container& o) = 0;
  virtual ContainerRef inot(int64_t start, int64_t end) = 0;
  virtual bool intersects(const container& o) const = 0;
  virtual ContainerRef ior(const container& o) = 0;
  // Removes x without changing kind; true when it was present.
  virtual bool iremove(uint16_t x) = 0;
  virtual ContainerRef iremoveRange(int64_t start, int64_t end) = 0;
  virtual ContainerRef iremoveReturnMinimized(uint16_t x) = 0;
  virtual bool isFull() const = 0;
  // Unions whose bitmap-container result may carry the count -1.
  virtual ContainerRef lazyIOR(const container& o) = 0;
  virtual ContainerRef lazyOR(const container& o) const = 0;
  // Largest and smallest value of a non-empty container.
  virtual uint16_t maximum() const = 0;
  virtual uint16_t minimum() const = 0;
  virtual ContainerRef not_(int64_t start, int64_t end) const = 0;
  virtual int64_t numberOfRuns() const = 0;
  virtual ContainerRef or_(const container& o) const = 0;
  virtual int64_t orCardinality(const container& o) const = 0;
  // Number of values <= x.
  virtual int64_t rank(uint16_t x) const = 0;
  // Reads the container's serialized body (serialization.h) into this
  // container, made for it with its size: the bytes consumed.
  virtual Result<int64_t> readFrom(bufio::ReadSource& r) = 0;
  // The value at 0-based position x in ascending order; x < cardinality.
  virtual int64_t selectInt(uint16_t x) const = 0;
  // Size of the body in the portable serialized form.
  virtual int64_t serializedSizeInBytes() const = 0;
  // The container of the smallest kind for the same values; may be this one.
  virtual ContainerRef toEfficientContainer() const = 0;
  // Writes the serialized body: the bytes written.
  virtual Result<int64_t> writeTo(bufio::WriteSink& w) const = 0;
  virtual ContainerRef xor_(const container& o) const = 0;

 protected:
  explicit container(contype kind) : kind_(kind) {}
  // A new handle to this container, for operations that answer the receiver.
  ContainerRef self() const { return ContainerRef(const_cast<container*>(this)); }

 private:
  template <typename>
  friend class Ref;
  void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void drop() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  mutable std::atomic<uint32_t> refs_{0};
  const contype kind_;
};

// Stops the program: a container argument of no known kind.
[[noreturn]] void unsupportedContainerType();

// Whether the ascending walks of a and b give the same values; the caller
// has compared their cardinalities first.
bool equalByWalk(const container& a, const container& b);

}  // namespace vorn::roaring

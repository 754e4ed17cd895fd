// Element storage of the containers.
//
// A container's values (16-bit values, runs, or the 64-bit words of a bitmap)
// live either in storage of its own or in a read-only view of bytes that
// someone else owns: the bytes of a serialized bitmap decoded without copying,
// which sit at any offset of a file and so at any alignment. Elements are
// therefore always read through memcpy loads from a byte pointer (a plain
// load on the machines the project runs on), and written only through the
// typed pointer of a container's own storage. The in-memory layout equals the
// little-endian serialized layout, so a view reads the bytes as they are.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "pkg/errors/panic.h"

namespace vorn::roaring {

static_assert(std::endian::native == std::endian::little,
              "containers view serialized little-endian bytes in place");

// A read-only sequence of n values of T stored at any alignment. It does not
// own the bytes: they must outlive the view.
template <typename T>
class View {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  View() = default;
  View(const void* p, int64_t n) : p_(static_cast<const uint8_t*>(p)), n_(n) {}

  int64_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const uint8_t* bytes() const { return p_; }

  T operator[](int64_t i) const {
    T v;
    std::memcpy(&v, p_ + i * int64_t(sizeof(T)), sizeof(T));
    return v;
  }
  T front() const { return (*this)[0]; }
  T back() const { return (*this)[n_ - 1]; }

  // Elements [from, to).
  View sub(int64_t from, int64_t to) const { return View(p_ + from * int64_t(sizeof(T)), to - from); }
  View from(int64_t i) const { return sub(i, n_); }

 private:
  const uint8_t* p_ = nullptr;
  int64_t n_ = 0;
};

// The storage of one container: a growable array of T of its own (length and
// a separate capacity; shrinking keeps the capacity), or a read-only view of
// outside bytes together with a handle that keeps those bytes alive. A view
// is never written: asking for the writable pointer of a view stops the
// program, since a container that views outside bytes is copied before any
// change (copy-on-write).
// memmove and memcmp that accept empty ranges at null pointers.
inline void moveBytes(void* dst, const void* src, size_t n) {
  if (n > 0) std::memmove(dst, src, n);
}
inline bool equalBytes(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

inline constexpr const char* kViewWritten = "roaring: a container that views outside bytes was changed in place";

template <typename T>
class Store {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Store() = default;
  // Own storage of n zeroed elements, capacity n.
  explicit Store(int64_t n) {
    reserveExact(n);
    if (n > 0) std::memset(bytes_, 0, size_t(n) * sizeof(T));
    len_ = uint32_t(n);
  }
  ~Store() { reset(); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  Store(Store&& o) noexcept
      : bytes_(std::exchange(o.bytes_, nullptr)),
        len_(std::exchange(o.len_, 0)),
        cap_(std::exchange(o.cap_, 0)),
        owner_(std::exchange(o.owner_, nullptr)) {}
  Store& operator=(Store&& o) noexcept {
    if (this != &o) {
      reset();
      bytes_ = std::exchange(o.bytes_, nullptr);
      len_ = std::exchange(o.len_, 0);
      cap_ = std::exchange(o.cap_, 0);
      owner_ = std::exchange(o.owner_, nullptr);
    }
    return *this;
  }

  // A view of n elements at p, kept alive by owner (which may be empty when
  // the caller guarantees the bytes outlive every container viewing them).
  static Store Viewing(const uint8_t* p, int64_t n, std::shared_ptr<const void> owner) {
    Store s;
    s.bytes_ = const_cast<uint8_t*>(p);
    s.len_ = uint32_t(n);
    s.owner_ = new std::shared_ptr<const void>(std::move(owner));
    return s;
  }

  int64_t size() const { return len_; }
  int64_t capacity() const { return owner_ ? len_ : cap_; }
  bool empty() const { return len_ == 0; }
  bool isView() const { return owner_ != nullptr; }
  View<T> view() const { return View<T>(bytes_, len_); }
  T operator[](int64_t i) const { return view()[i]; }
  T back() const { return view().back(); }

  // The writable elements of own storage.
  T* data() {
    if (owner_) Panic(kViewWritten);
    return reinterpret_cast<T*>(bytes_);
  }

  // A private copy with capacity equal to the length.
  Store copy() const { return copyOf(len_); }
  // A private copy of exactly n elements: the first min(length, n) elements,
  // the rest zero.
  Store copyOf(int64_t n) const {
    Store s;
    s.reserveExact(n);
    const int64_t k = n < len_ ? n : int64_t(len_);
    if (k > 0) std::memcpy(s.bytes_, bytes_, size_t(k) * sizeof(T));
    if (n > k) std::memset(s.bytes_ + size_t(k) * sizeof(T), 0, size_t(n - k) * sizeof(T));
    s.len_ = uint32_t(n);
    return s;
  }

  // Empty own storage with room for exactly n elements.
  static Store withCapacity(int64_t n) {
    Store s;
    s.reserveExact(n);
    return s;
  }

  // Sets the length within the capacity; new elements are not initialised.
  void setSize(int64_t n) {
    if (owner_) Panic(kViewWritten);
    if (n > int64_t(cap_)) Panic("roaring: storage length beyond its capacity");
    len_ = uint32_t(n);
  }
  // Sets the length, growing the capacity geometrically when needed.
  void resize(int64_t n) {
    if (n > int64_t(cap_) || owner_) grow(n);
    len_ = uint32_t(n);
  }
  void push_back(T v) {
    if (len_ == cap_ || owner_) grow(int64_t(len_) + 1);
    std::memcpy(bytes_ + size_t(len_) * sizeof(T), &v, sizeof(T));
    ++len_;
  }
  // Inserts v before position i, moving the later elements up.
  void insert(int64_t i, T v) {
    if (len_ == cap_ || owner_) grow(int64_t(len_) + 1);
    std::memmove(bytes_ + size_t(i + 1) * sizeof(T), bytes_ + size_t(i) * sizeof(T),
                 size_t(len_ - i) * sizeof(T));
    std::memcpy(bytes_ + size_t(i) * sizeof(T), &v, sizeof(T));
    ++len_;
  }
  // Removes elements [from, to), moving the later ones down.
  void erase(int64_t from, int64_t to) {
    if (to <= from) return;
    T* d = data();
    std::memmove(d + from, d + to, size_t(len_ - to) * sizeof(T));
    len_ -= uint32_t(to - from);
  }
  void clear() {
    if (owner_) Panic(kViewWritten);
    len_ = 0;
  }
  // Gives back the capacity beyond the length (own storage only).
  void shrinkToFit() {
    if (owner_) Panic(kViewWritten);
    if (len_ == cap_) return;
    if (len_ == 0) {
      reset();
      return;
    }
    void* p = std::realloc(bytes_, size_t(len_) * sizeof(T));
    if (!p) throw std::bad_alloc();
    bytes_ = static_cast<uint8_t*>(p);
    cap_ = len_;
  }

 private:
  void reset() {
    if (owner_) {
      delete owner_;
    } else {
      std::free(bytes_);
    }
    bytes_ = nullptr;
    len_ = cap_ = 0;
    owner_ = nullptr;
  }
  void reserveExact(int64_t n) {
    if (n <= 0) return;
    bytes_ = static_cast<uint8_t*>(std::malloc(size_t(n) * sizeof(T)));
    if (!bytes_) throw std::bad_alloc();
    cap_ = uint32_t(n);
  }
  // Room for at least n elements, keeping the elements; capacities grow
  // geometrically so that appends cost amortised constant time.
  void grow(int64_t n) {
    if (owner_) Panic(kViewWritten);
    int64_t c = int64_t(cap_);
    c = c < 4 ? 4 : c + c / 2 + (c < 1024 ? c / 2 : 0);
    if (c < n) c = n;
    void* p = std::realloc(bytes_, size_t(c) * sizeof(T));
    if (!p) throw std::bad_alloc();
    bytes_ = static_cast<uint8_t*>(p);
    cap_ = uint32_t(c);
  }

  uint8_t* bytes_ = nullptr;
  uint32_t len_ = 0;
  uint32_t cap_ = 0;
  // Set for a view: the handle that keeps the viewed bytes alive.
  std::shared_ptr<const void>* owner_ = nullptr;
};

}  // namespace vorn::roaring

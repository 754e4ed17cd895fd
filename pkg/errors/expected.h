// The value-or-failure type behind Result<T>.
//
// With a standard library that provides std::expected (g++ 12 in C++23 mode)
// this is std::expected itself. clang++ 14 cannot compile that header (it
// needs constrained special members), so there a small stand-in with the
// members the project uses is defined instead: has_value, operator bool,
// operator* and ->, value, error, value_or and emplace.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace vorn::detail {
template <typename T, typename E>
using expected = std::expected<T, E>;
template <typename E>
using unexpected = std::unexpected<E>;
}  // namespace vorn::detail

#else
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn::detail {

template <typename E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() : v_(std::in_place_index<0>) {}
  // The identity checks come first: the constraints are tried in order, and
  // asking is_constructible<T, expected&&> of a T that accepts anything (such
  // as std::any) asks again about expected's own constructors, which clang 14
  // reports as a constraint that depends on itself.
  template <typename U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>> && std::is_constructible_v<T, U &&>)
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <typename G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <typename G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return *std::get_if<0>(&v_); }
  const T& operator*() const& { return *std::get_if<0>(&v_); }
  T&& operator*() && { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return std::get_if<0>(&v_); }
  const T* operator->() const { return std::get_if<0>(&v_); }

  // Asking a failure for its value is a programming error: it aborts.
  T& value() & { return *checked(); }
  const T& value() const& { return *checked(); }
  T&& value() && { return std::move(*checked()); }

  E& error() & { return *std::get_if<1>(&v_); }
  const E& error() const& { return *std::get_if<1>(&v_); }
  E&& error() && { return std::move(*std::get_if<1>(&v_)); }

  template <typename U>
  T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  template <typename U>
  T value_or(U&& other) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }

  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected>)
  friend bool operator==(const expected& x, const U& v) {
    return x.has_value() && *x == v;
  }

  template <typename... Args>
  T& emplace(Args&&... args) {
    return v_.template emplace<0>(std::forward<Args>(args)...);
  }

 private:
  T* checked() const {
    if (!has_value()) std::abort();
    return const_cast<T*>(std::get_if<0>(&v_));
  }

  std::variant<T, E> v_;
};

}  // namespace vorn::detail
#endif

// Error values and results shared by every library of the project.
//
// An Error is empty on success. A failed Error carries a message and,
// optionally, the error it wraps. Two Errors compare equal when they are the
// same value (identity), which is how shared sentinels are recognised:
//
//   inline const Error ErrFileClosed = NewError("file closed");
//   if (err == ErrFileClosed) ...        // the sentinel itself
//   if (err.Is(ErrFileClosed)) ...       // the sentinel or anything wrapping it
//
// Errors are cheap to copy (one shared pointer) and immutable.
//
// An Error may also carry a typed detail: fields beside the message that a
// caller reads back (the position and tokens of a parse error, say). The
// detail is a class derived from ErrorDetail; As<T>() finds it on the error
// or on any error it wraps:
//
//   struct ParseError : ErrorDetail { ... };
//   Error e = NewErrorWithDetail(text, std::make_shared<ParseError>(...));
//   if (const ParseError* pe = e.As<ParseError>()) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/errors/expected.h"

namespace vorn {

struct ErrorRep;

// Base of the typed details an Error may carry.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // Success.
  Error() = default;

  // True when this is a failure.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full message; empty on success.
  const std::string& message() const;

  // The wrapped error, or success when nothing is wrapped.
  Error cause() const;

  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const;

  // The first detail of type T on this error or the errors it wraps; null
  // when there is none.
  template <typename T>
  const T* As() const;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

  friend Error NewError(std::string message);
  friend Error NewErrorWithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);
  friend Error Wrap(Error cause, std::string message);

 private:
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const ErrorRep> rep_;
};

struct ErrorRep {
  std::string message;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
};

inline const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

inline Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

inline bool Error::Is(const Error& target) const {
  for (const ErrorRep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r == target.rep_.get()) return true;
  }
  return !rep_ && !target.rep_;
}

template <typename T>
const T* Error::As() const {
  for (const ErrorRep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (const T* d = dynamic_cast<const T*>(r->detail.get())) return d;
  }
  return nullptr;
}

// A new failure with its own identity.
inline Error NewError(std::string message) {
  return Error(std::make_shared<const ErrorRep>(ErrorRep{std::move(message), Error(), nullptr}));
}

// A new failure with its own identity that carries `detail`.
inline Error NewErrorWithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const ErrorRep>(ErrorRep{std::move(message), Error(), std::move(detail)}));
}

// A new failure whose full message is `message` and which keeps `cause`, so
// that Is() still finds a sentinel through it.
inline Error Wrap(Error cause, std::string message) {
  return Error(std::make_shared<const ErrorRep>(ErrorRep{std::move(message), std::move(cause), nullptr}));
}

// A formatted failure (fmt syntax: "{}").
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}

// A formatted failure that wraps `cause`. The message is the formatted text
// followed by ": " and the cause's message, the usual way of adding context.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  msg += ": ";
  msg += cause.message();
  return Wrap(std::move(cause), std::move(msg));
}

// The end of input where more input may not follow ("EOF"), and the end of
// input in the middle of a value ("unexpected EOF"). Readers of every format
// report running out of input with these two.
inline const Error ErrEOF = NewError("EOF");
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");

// Result<T> holds a value or a failure.
template <typename T>
using Result = detail::expected<T, Error>;

inline detail::unexpected<Error> Fail(Error e) { return detail::unexpected<Error>(std::move(e)); }

template <typename... Args>
detail::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return detail::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

// Closes several parts: returns the first failure among them.
inline Error FirstError(std::initializer_list<Error> errs) {
  for (const Error& e : errs) {
    if (e) return e;
  }
  return Error();
}

}  // namespace vorn

// Prints an Error as its message, so fmt::format("{}", err) works.
template <>
struct fmt::formatter<vorn::Error> : fmt::formatter<std::string_view> {
  auto format(const vorn::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Propagates a failed Error: VORN_RETURN_IF_ERROR(f());
#define VORN_RETURN_IF_ERROR(expr)            \
  do {                                        \
    if (::vorn::Error vorn_err_ = (expr)) {   \
      return vorn_err_;                       \
    }                                         \
  } while (0)

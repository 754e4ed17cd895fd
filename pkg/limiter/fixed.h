// Fixed: a counting limiter of a fixed number of tokens, bounding how many
// tasks do a kind of work at once. Safe for use by any number of tasks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vorn::limiter {

class Fixed {
 public:
  explicit Fixed(size_t limit) : limit_(limit) {}
  Fixed(const Fixed&) = delete;
  Fixed& operator=(const Fixed&) = delete;

  // Takes a token, waiting until one is free.
  void Take();
  // Takes a token if one is free at once; never waits.
  bool TryTake();
  // Gives a token back. It must follow a Take or TryTake of the same owner:
  // with no token taken it waits until some task takes one.
  void Release();

  size_t Capacity() const { return limit_; }
  // The limit minus the tokens taken.
  size_t Available() const;
  // True exactly when no token is free.
  bool Idle() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t taken_ = 0;
};

// A Fixed limiter with `limit` tokens.
inline Fixed NewFixed(size_t limit) { return Fixed(limit); }

}  // namespace vorn::limiter

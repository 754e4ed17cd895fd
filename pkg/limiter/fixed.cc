/*
 * Counts taken tokens under one mutex, with one condition variable serving both waits: Take for a
 * free token, Release for a taken one.
 */
#include "pkg/limiter/fixed.h"

namespace vorn::limiter {

void Fixed::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return taken_ < limit_; });
  ++taken_;
  // Taking also notifies, since a Release may be waiting for taken_ to rise above zero.
  cv_.notify_all();
}

bool Fixed::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (taken_ >= limit_) return false;
  ++taken_;
  cv_.notify_all();
  return true;
}

void Fixed::Release() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return taken_ > 0; });
  --taken_;
  cv_.notify_all();
}

size_t Fixed::Available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limit_ - taken_;
}

bool Fixed::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_ == limit_;
}

}  // namespace vorn::limiter

// A guard that runs its action when the scope ends, on every way out.
#pragma once

#include <utility>

namespace vorn::tsm1 {

template <typename F>
class scopeExit {
 public:
  explicit scopeExit(F f) : f_(std::move(f)) {}
  ~scopeExit() { f_(); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  F f_;
};

}  // namespace vorn::tsm1

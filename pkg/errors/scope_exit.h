// A guard that runs its action when the scope ends, on every way out: the
// release of what a function took, whichever return it leaves by.
#pragma once

#include <utility>

namespace vorn {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace vorn

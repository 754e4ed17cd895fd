#include "roaring/popcnt_slices.h"

namespace vorn::roaring {

namespace {

#if defined(__x86_64__) || defined(__i386__)
#define VORN_ROARING_POPCNT_TARGET __attribute__((target("popcnt")))
#define VORN_ROARING_HAVE_POPCNT_DISPATCH 1
#else
#define VORN_ROARING_POPCNT_TARGET
#define VORN_ROARING_HAVE_POPCNT_DISPATCH 0
#endif

// The loops are written once and compiled twice: inlined into a function
// built for the population-count instruction, and into one built for the
// default target.
template <typename Combine>
[[gnu::always_inline]] inline int64_t countWords(View<uint64_t> s, View<uint64_t> m, Combine combine) {
  int64_t n = 0;
  for (int64_t i = 0; i < s.size(); ++i) n += std::popcount(combine(s[i], m[i]));
  return n;
}

[[gnu::always_inline]] inline int64_t countSingle(View<uint64_t> s) {
  int64_t n = 0;
  for (int64_t i = 0; i < s.size(); ++i) n += std::popcount(s[i]);
  return n;
}

constexpr auto kMask = [](uint64_t a, uint64_t b) { return a & ~b; };
constexpr auto kAnd = [](uint64_t a, uint64_t b) { return a & b; };
constexpr auto kOr = [](uint64_t a, uint64_t b) { return a | b; };
constexpr auto kXor = [](uint64_t a, uint64_t b) { return a ^ b; };

VORN_ROARING_POPCNT_TARGET int64_t fastSingle(View<uint64_t> s) { return countSingle(s); }
VORN_ROARING_POPCNT_TARGET int64_t fastMask(View<uint64_t> s, View<uint64_t> m) { return countWords(s, m, kMask); }
VORN_ROARING_POPCNT_TARGET int64_t fastAnd(View<uint64_t> s, View<uint64_t> m) { return countWords(s, m, kAnd); }
VORN_ROARING_POPCNT_TARGET int64_t fastOr(View<uint64_t> s, View<uint64_t> m) { return countWords(s, m, kOr); }
VORN_ROARING_POPCNT_TARGET int64_t fastXor(View<uint64_t> s, View<uint64_t> m) { return countWords(s, m, kXor); }

bool detectPopcnt() {
#if VORN_ROARING_HAVE_POPCNT_DISPATCH
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

const bool kHasPopcnt = detectPopcnt();

}  // namespace

namespace detail {
int64_t popcntSlicePortable(View<uint64_t> s) { return countSingle(s); }
int64_t popcntAndSlicePortable(View<uint64_t> s, View<uint64_t> m) { return countWords(s, m, kAnd); }
}  // namespace detail

int64_t popcntSlice(View<uint64_t> s) { return kHasPopcnt ? fastSingle(s) : countSingle(s); }
int64_t popcntMaskSlice(View<uint64_t> s, View<uint64_t> m) {
  return kHasPopcnt ? fastMask(s, m) : countWords(s, m, kMask);
}
int64_t popcntAndSlice(View<uint64_t> s, View<uint64_t> m) {
  return kHasPopcnt ? fastAnd(s, m) : countWords(s, m, kAnd);
}
int64_t popcntOrSlice(View<uint64_t> s, View<uint64_t> m) { return kHasPopcnt ? fastOr(s, m) : countWords(s, m, kOr); }
int64_t popcntXorSlice(View<uint64_t> s, View<uint64_t> m) {
  return kHasPopcnt ? fastXor(s, m) : countWords(s, m, kXor);
}

}  // namespace vorn::roaring

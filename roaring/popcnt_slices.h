// Population counts of single words and of lists of 64-bit words.
//
// The list forms use the processor's population-count instruction when it
// has one, chosen once at run time; the build itself keeps its default
// target, so the same binary runs on processors without the instruction.
#pragma once

#include <bit>
#include <cstdint>

#include "roaring/storage.h"

namespace vorn::roaring {

inline int64_t popcount(uint64_t x) { return std::popcount(x); }

// Set bits of all words of s.
int64_t popcntSlice(View<uint64_t> s);
// Set bits of s[i] AND NOT m[i], of s[i] AND m[i], of s[i] OR m[i] and of
// s[i] XOR m[i] over every i of s; m is at least as long as s.
int64_t popcntMaskSlice(View<uint64_t> s, View<uint64_t> m);
int64_t popcntAndSlice(View<uint64_t> s, View<uint64_t> m);
int64_t popcntOrSlice(View<uint64_t> s, View<uint64_t> m);
int64_t popcntXorSlice(View<uint64_t> s, View<uint64_t> m);

namespace detail {
// popcntSlice with the portable count alone, so tests can compare both paths.
int64_t popcntSlicePortable(View<uint64_t> s);
int64_t popcntAndSlicePortable(View<uint64_t> s, View<uint64_t> m);
}  // namespace detail

}  // namespace vorn::roaring

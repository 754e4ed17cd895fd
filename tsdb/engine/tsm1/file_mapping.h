// Mapping of TSM files into memory.
//
// The TSM reader maps each file whole and read-only; the view stays valid
// while the file is renamed or removed, and after the descriptor it was made
// from is closed. The view is owned by the returned Mapping and released by
// munmap or by its destruction; keys and blocks read from it are views that
// must not outlive it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pkg/errors/error.h"
#include "pkg/mmap/mmap.h"

namespace vorn::tsm1 {

// Maps the first `length` bytes of the open file `fd` read-only. The view
// always starts at the file's first byte: `offset` must be 0. With fd < 0 the
// result is a zero-filled buffer of `length` bytes.
Result<vorn::mmap::Mapping> mmap(int fd, int64_t offset, size_t length);

// Releases a view returned by mmap; the mapping is empty afterwards.
Error munmap(vorn::mmap::Mapping& view);

}  // namespace vorn::tsm1

// Chunked copying and k-way merging of sorted lists of byte strings.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace vorn::slices {

// Copies of byte strings stored back to back in shared buffers. The views
// stay valid while this object lives; moving it keeps them valid.
struct ChunkedByteSlices {
  std::vector<std::string_view> slices;
  std::vector<std::unique_ptr<char[]>> buffers;
};

// Copies of src's strings, their bytes stored in one buffer per chunkSize
// strings (chunkSize at least 1), so many short strings cost few
// allocations.
ChunkedByteSlices CopyChunkedByteSlices(const std::vector<std::string_view>& src, size_t chunkSize);

// One sorted list without duplicates from any number of sorted lists; among
// equal elements the one from the lowest-numbered list is kept. The result
// refers to the input strings. Unsorted input stops the program.
std::vector<std::string_view> MergeSortedBytes(const std::vector<std::vector<std::string_view>>& lists);

}  // namespace vorn::slices

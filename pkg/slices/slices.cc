/*
 * Packs byte strings into shared chunk buffers, and merges sorted lists by repeatedly taking the
 * smallest head. The copy owns its bytes. The merge returns views into the caller's strings, so
 * those must outlive the result.
 */
#include "pkg/slices/slices.h"

#include <algorithm>
#include <cstring>

#include "pkg/bytesutil/bytesutil.h"

namespace vorn::slices {

ChunkedByteSlices CopyChunkedByteSlices(const std::vector<std::string_view>& src, size_t chunkSize) {
  if (chunkSize == 0) Panic("CopyChunkedByteSlices: chunk size is 0");
  ChunkedByteSlices out;
  out.slices.resize(src.size());
  for (size_t start = 0; start < src.size(); start += chunkSize) {
    const size_t end = std::min(src.size(), start + chunkSize);
    size_t total = 0;
    for (size_t i = start; i < end; ++i) total += src[i].size();
    auto buf = std::make_unique<char[]>(total);
    size_t off = 0;
    for (size_t i = start; i < end; ++i) {
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!src[i].empty()) std::memcpy(buf.get() + off, src[i].data(), src[i].size());
      out.slices[i] = std::string_view(buf.get() + off, src[i].size());
      off += src[i].size();
    }
    out.buffers.push_back(std::move(buf));
  }
  return out;
}

std::vector<std::string_view> MergeSortedBytes(const std::vector<std::vector<std::string_view>>& lists) {
  if (lists.empty()) return {};
  size_t longest = 0;
  for (const auto& l : lists) longest = std::max(longest, l.size());
  std::vector<size_t> pos(lists.size(), 0);
  std::vector<std::string_view> out;
  out.reserve(longest);
  while (true) {
    int cand = -1;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (pos[i] >= lists[i].size()) continue;
      if (cand < 0) {
        cand = int(i);
        continue;
      }
      std::string_view c = lists[size_t(cand)][pos[size_t(cand)]], x = lists[i][pos[i]];
      // Strictly less, so on a tie the lower-numbered list stays the candidate.
      if (x < c) {
        cand = int(i);
      } else if (x == c) {
        // Skipping here loses nothing even if a smaller head wins later: with heads c, c, a the
        // second c is passed over, but the first still waits in its list.
        ++pos[i];
      }
    }
    if (cand < 0) return out;
    std::string_view v = lists[size_t(cand)][pos[size_t(cand)]];
    // A head equal to the last output is a repeat within one list and is dropped.
    if (out.empty() || out.back() < v) {
      out.push_back(v);
    } else if (out.back() != v) {
      Panic("value being merged out of order.");
    }
    ++pos[size_t(cand)];
  }
}

}  // namespace vorn::slices

/*
 * Compares raw snapshots field by field and provides small text helpers that cut at a NUL byte or
 * print name lists for debugging.
 */
#include "tamsel/src/worker/heap_snapshot/raw_heap_snapshot.h"

#include <cstdio>
#include <cstring>

namespace tamsel {

// Looks only at the members of RawHeapSnapshot, so any further state of a derived reader does not
// count.
bool SameContents(const RawHeapSnapshot& a, const RawHeapSnapshot& b) {
  return a.edges == b.edges && a.nodes == b.nodes && a.samples == b.samples && a.strings == b.strings &&
         a.traceFunctionInfos == b.traceFunctionInfos && a.nodeCount == b.nodeCount &&
         a.edgeCount == b.edgeCount && a.traceFunctionCount == b.traceFunctionCount &&
         a.nodeFields == b.nodeFields && a.metaNodeTypes == b.metaNodeTypes && a.edgeFields == b.edgeFields &&
         a.metaEdgeTypes == b.metaEdgeTypes && a.traceFunctionInfoFields == b.traceFunctionInfoFields &&
         a.traceNodeFields == b.traceNodeFields && a.sampleFields == b.sampleFields;
}

// The result points into the caller's characters and is valid only as long as they are. The bytes
// "ab\0cd" give "ab"; text without a NUL comes back whole.
std::string_view UpToNul(std::string_view text) {
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul != nullptr) text = text.substr(0, static_cast<const char*>(nul) - text.data());
  return text;
}

std::string CopyCString(std::string_view text) { return std::string(UpToNul(text)); }

void PrintNameList(std::string_view label, std::vector<std::string> names) {
  // The label is printed with an explicit length because a string_view need not end in a NUL.
  std::fprintf(stderr, "vector: %.*s size: %ld\n", static_cast<int>(label.size()), label.data(),
               static_cast<long>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) std::fprintf(stderr, "[ %d:%s ]\t", static_cast<int>(i), names[i].c_str());
  std::fprintf(stderr, "\n");
}

}  // namespace tamsel

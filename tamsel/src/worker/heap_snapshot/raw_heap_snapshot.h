// The flat contents of one V8 heap snapshot as read from its JSON text: the
// number arrays, the counts, the string table and the meta name lists,
// exactly as the file holds them. Nothing here interprets node or edge records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/src/worker/heap_snapshot/narrow_list.h"

namespace tamsel {

// A meta "node_types" or "edge_types" entry: the strings of its nested array
// (the type names) and its other strings (the kinds of the further fields).
struct MetaTypes {
  std::vector<std::string> enumValues;
  std::vector<std::string> fieldTypes;

  bool operator==(const MetaTypes&) const = default;
};

// `edges` and `nodes` keep one column per field of the edge or node records
// when the field lists were read before them, and one column otherwise.
struct RawHeapSnapshot {
  virtual ~RawHeapSnapshot() = default;

  WordColumns edges;
  WordColumns nodes;
  std::vector<uint32_t> samples;
  StringTable strings;
  std::vector<uint32_t> traceFunctionInfos;
  uint32_t nodeCount = 0;
  uint32_t edgeCount = 0;
  uint32_t traceFunctionCount = 0;
  std::vector<std::string> nodeFields;
  MetaTypes metaNodeTypes;
  std::vector<std::string> edgeFields;
  MetaTypes metaEdgeTypes;
  std::vector<std::string> traceFunctionInfoFields;
  std::vector<std::string> traceNodeFields;
  std::vector<std::string> sampleFields;
};

// True when both hold the same arrays, counts, strings and meta lists.
bool SameContents(const RawHeapSnapshot& a, const RawHeapSnapshot& b);

// The answer of a snapshot reader. On success `snapshot` owns the reader,
// which is the raw snapshot; a failed result holds none.
struct ParseResult {
  bool failed = false;
  std::string message;
  std::unique_ptr<RawHeapSnapshot> snapshot;
};

// `text` up to its first NUL byte, and a copy of that.
std::string_view UpToNul(std::string_view text);
std::string CopyCString(std::string_view text);

// Prints "vector: <label> size: <n>" and the entries as "[ i:text ]\t" on
// standard error, for debugging.
void PrintNameList(std::string_view label, std::vector<std::string> names);

}  // namespace tamsel

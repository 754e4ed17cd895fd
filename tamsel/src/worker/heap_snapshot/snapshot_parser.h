// The streaming reader of V8 heap-snapshot JSON. It takes one JSON event at a
// time from RapidJSON's iterative (non-recursive) parse, checks the document's
// nesting as it goes, appends numbers and strings straight to the raw lists,
// stops at the first structural or syntax error, and at the end checks that
// every required section was present. No document tree is ever built.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "tamsel/src/worker/heap_snapshot/json_input_stream.h"
#include "tamsel/src/worker/heap_snapshot/raw_heap_snapshot.h"

namespace tamsel {

enum class ParseEventType : int {
  null = 0,
  boolean = 1,
  int32 = 2,
  uint32 = 3,
  int64 = 4,
  uint64 = 5,
  floating = 6,
  numberText = 7,
  string = 8,
  key = 9,
  startObject = 10,
  endObject = 11,
  startArray = 12,
  endArray = 13,
};

// The last event taken from the JSON reader. `text` points into the reader's
// buffer and is valid only while the event is dispatched.
struct ParseEvent {
  ParseEventType type = ParseEventType::null;
  std::string_view text;
  uint32_t number = 0;
};

enum class SnapshotKey : int {
  root = 0,
  edges = 1,
  nodes = 2,
  samples = 3,
  strings = 4,
  trace_function_infos = 5,
  snapshot = 6,
  node_count = 7,
  edge_count = 8,
  trace_function_count = 9,
  meta = 10,
  node_fields = 11,
  node_types = 12,
  edge_fields = 13,
  edge_types = 14,
  trace_function_info_fields = 15,
  trace_node_fields = 16,
  sample_fields = 17,
  UNKNOWN = 18,
  trace_tree = 19,
  location_fields = 20,
  locations = 21,
};

const char* EventTypeName(ParseEventType type);
const char* KeyName(SnapshotKey key);

// Reads plain JSON from `source`, which must stay open during Parse, in
// blocks of `blockSize` bytes. A parser serves one Parse; on success the
// ParseResult owns it as the raw snapshot, so it must be allocated with new
// (ParseSnapshotStream does that).
class SnapshotParser : public RawHeapSnapshot {
 public:
  SnapshotParser(std::istream& source, uint32_t maxStringLength,
                 size_t blockSize = BufferedInputStream::kDefaultBufferSize);
  ~SnapshotParser() override = default;
  SnapshotParser(const SnapshotParser&) = delete;
  SnapshotParser& operator=(const SnapshotParser&) = delete;

  // Reads the whole snapshot. The answer owns this parser on success;
  // on failure the caller still owns it.
  virtual ParseResult Parse();

  // Event entry of the JSON handler: dispatches `e` and answers whether
  // parsing may go on (false once a check has failed).
  bool Dispatch(const ParseEvent& e);

 protected:
  ParseResult RunParse(BufferedInputStream& stream);

  std::istream& source_;
  uint32_t maxStringLength;
  size_t blockSize_;

 private:
  void DispatchEvent();
  void OnKey();
  void OnStartObject();
  void OnEndObject();
  void OnStartArray();
  void OnEndArray();
  void OnString();
  void OnUint();
  void OnUnexpectedEvent();
  void Expect(bool condition, std::string_view message);
  SnapshotKey KeyFromName(std::string_view name);
  ParseResult CheckSections();
  // The text cut to maxStringLength bytes (unless that is 0) and at its first NUL byte.
  std::string_view Truncated(std::string_view text) const;

  // Takes the rest of a run of unsigned numbers in an array straight from
  // the stream into `list`, or drops them when `list` is null.
  template <typename List>
  void TakeNumberRun(List* list);

  const ParseEvent* event_ = nullptr;
  BufferedInputStream* stream_ = nullptr;
  // One entry per open object or array, true for arrays, innermost last.
  std::vector<bool> containers_;
  SnapshotKey currentKey = SnapshotKey::root;
  bool inArray = false;
  bool inNestedArray = false;
  bool inRoot = false;
  bool inSnapshot = false;
  bool inMeta = false;
  // One seen flag per section, indexed by SnapshotKey (root, edges .. sample_fields).
  bool seen_[18] = {};
  bool failed = false;
  std::string message;
};

// Reads the JSON from one gzip member on `source`. A damaged member (bad
// deflate data, cut short, or a trailer that does not match the text) fails
// the parse even when the JSON text read so far was complete.
class ArchiveSnapshotParser : public SnapshotParser {
 public:
  ArchiveSnapshotParser(std::istream& source, uint32_t maxStringLength, std::string sourceName = "",
                        size_t blockSize = BufferedInputStream::kDefaultBufferSize);
  ParseResult Parse() override;

 private:
  std::string sourceName_;
};

// The message of a syntax error of the JSON reader at `offset`.
std::string ParseErrorMessage(std::string_view errorText, size_t offset);

}  // namespace tamsel

/*
 * Turns heap-snapshot JSON into raw lists while the text streams by. EventHandler packs each
 * RapidJSON callback into a ParseEvent, Dispatch sends it on by type, and the On methods choose
 * the list to fill by currentKey, the last member name read. They also keep flags for the open
 * objects and arrays; a failed check sets failed, which stops the reader. Runs of numbers take a
 * shorter path, straight from the stream into a list. ArchiveSnapshotParser puts inflating in
 * front of the same path and checks the gzip member after it.
 */
#include "tamsel/src/worker/heap_snapshot/snapshot_parser.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "tamsel/src/worker/heap_snapshot/gzip_input_stream.h"
#include "tamsel/src/worker/heap_snapshot/json_input_stream.h"
#include "tamsel/src/worker/heap_snapshot/read_ahead_stream.h"

namespace tamsel {
namespace {

// Inflated text is served in blocks of this size, read from compressed input
// blocks of kGzipInputBlock bytes.
constexpr int kGzipWindowBits = 15;
constexpr size_t kGzipReadBlock = 1 << 18;
constexpr size_t kGzipInputBlock = 1 << 16;
// Inflated blocks the second thread may hold ready.
constexpr size_t kReadAheadBlocks = 4;

// KeyFromName walks the table from the top and takes an exact match. Neither root nor UNKNOWN is
// listed, so a member named "root" is refused like any unknown name.
struct KeyEntry {
  std::string_view name;
  SnapshotKey key;
};

// Member names in the order they are matched.
constexpr KeyEntry kKeyTable[] = {
    {"edges", SnapshotKey::edges},
    {"nodes", SnapshotKey::nodes},
    {"samples", SnapshotKey::samples},
    {"strings", SnapshotKey::strings},
    {"trace_function_infos", SnapshotKey::trace_function_infos},
    {"snapshot", SnapshotKey::snapshot},
    {"node_count", SnapshotKey::node_count},
    {"edge_count", SnapshotKey::edge_count},
    {"trace_function_count", SnapshotKey::trace_function_count},
    {"meta", SnapshotKey::meta},
    {"node_fields", SnapshotKey::node_fields},
    {"node_types", SnapshotKey::node_types},
    {"edge_fields", SnapshotKey::edge_fields},
    {"edge_types", SnapshotKey::edge_types},
    {"trace_function_info_fields", SnapshotKey::trace_function_info_fields},
    {"trace_node_fields", SnapshotKey::trace_node_fields},
    {"sample_fields", SnapshotKey::sample_fields},
    {"trace_tree", SnapshotKey::trace_tree},
    {"location_fields", SnapshotKey::location_fields},
    {"locations", SnapshotKey::locations},
};

// Sections are checked in table order, and the first one missing gives the message. The counts,
// trace_tree, location_fields and locations have no row, so a snapshot may lack them. A key added
// here needs a value below 18, the length of seen_.
struct SectionCheck {
  SnapshotKey key;
  const char* message;
};

constexpr SectionCheck kSectionChecks[] = {
    {SnapshotKey::root, "Supplied snapshot is missing root node"},
    {SnapshotKey::snapshot, "Supplied snapshot is missing snapshot node"},
    {SnapshotKey::meta, "Supplied snapshot is missing meta node"},
    {SnapshotKey::edges, "Supplied snapshot is missing edges"},
    {SnapshotKey::nodes, "Supplied snapshot is missing nodes"},
    {SnapshotKey::samples, "Supplied snapshot is missing samples"},
    {SnapshotKey::strings, "Supplied snapshot is missing strings"},
    {SnapshotKey::trace_function_infos, "Supplied snapshot is missing traceFunctionInfos"},
    {SnapshotKey::node_fields, "Supplied snapshot is missing nodeFields"},
    {SnapshotKey::node_types, "Supplied snapshot is missing metaNodeTypes"},
    {SnapshotKey::edge_fields, "Supplied snapshot is missing edgeFields"},
    {SnapshotKey::edge_types, "Supplied snapshot is missing metaEdgeTypes"},
    {SnapshotKey::trace_function_info_fields, "Supplied snapshot is missing traceFunctionInfoFields"},
    {SnapshotKey::trace_node_fields, "Supplied snapshot is missing traceNodeFields"},
    {SnapshotKey::sample_fields, "Supplied snapshot is missing sampleFields"},
};

// RapidJSON handler: turns each callback into a ParseEvent and hands it to the
// parser, which answers false to stop the parse once a check has failed.
class EventHandler {
 public:
  explicit EventHandler(SnapshotParser& parser) : parser_(parser) {}

  bool Null() { return Emit(ParseEventType::null); }
  bool Bool(bool) { return Emit(ParseEventType::boolean); }
  // RapidJSON sends an integer from 0 to 4294967295 to Uint. A negative one comes here and
  // 4294967296 goes to Uint64; the parser accepts neither, so either ends the parse.
  bool Int(int) { return Emit(ParseEventType::int32); }
  bool Uint(unsigned value) {
    event_.type = ParseEventType::uint32;
    event_.number = value;
    return parser_.Dispatch(event_);
  }
  bool Int64(int64_t) { return Emit(ParseEventType::int64); }
  bool Uint64(uint64_t) { return Emit(ParseEventType::uint64); }
  bool Double(double) { return Emit(ParseEventType::floating); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Emit(ParseEventType::numberText); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return EmitText(ParseEventType::string, text, length);
  }
  bool StartObject() { return Emit(ParseEventType::startObject); }
  bool Key(const char* text, rapidjson::SizeType length, bool) { return EmitText(ParseEventType::key, text, length); }
  bool EndObject(rapidjson::SizeType) { return Emit(ParseEventType::endObject); }
  bool StartArray() { return Emit(ParseEventType::startArray); }
  bool EndArray(rapidjson::SizeType) { return Emit(ParseEventType::endArray); }

 private:
  // One event object serves the whole parse, so text and number keep old values when a type does
  // not set them. Read text only for strings and keys, and number only for uint32.
  bool Emit(ParseEventType type) {
    event_.type = type;
    if (type == ParseEventType::null) event_.text = {};
    return parser_.Dispatch(event_);
  }
  bool EmitText(ParseEventType type, const char* text, rapidjson::SizeType length) {
    event_.type = type;
    event_.text = std::string_view(text, length);
    return parser_.Dispatch(event_);
  }

  SnapshotParser& parser_;
  ParseEvent event_;
};

// The counts and field lists come before the arrays in the files node
// writes: the records then go to one column per field, and reserving from
// the counts spares the columns' regrowth. The counts are not trusted beyond
// this hint: the reservation is capped, and memory reserved but not filled
// is never touched.
constexpr uint64_t kMaxReservedWords = uint64_t{1} << 28;

// Gives an empty word list one column per field once the fields are known.
void PrepareColumns(WordColumns& words, size_t fields) {
  // Columns are set only while the list is empty, as words already stored were spread over the old
  // number of columns. Zero fields means that no field list has been read yet.
  if (words.empty() && fields != 0 && words.fields() != fields) words.SetFields(static_cast<uint32_t>(fields));
}

void ReserveWords(WordColumns& words, uint32_t count, size_t fields) {
  PrepareColumns(words, fields);
  // Worked out in 64 bits, since a large count times the fields would wrap in 32. For 1000000
  // nodes of 7 fields it is 7000000 words; with no fields known yet, one word per record.
  uint64_t wanted = static_cast<uint64_t>(count) * std::max<size_t>(fields, 1);
  words.reserve(static_cast<size_t>(std::min(wanted, kMaxReservedWords)));
}

// Judges the first byte only, so a text such as nope passes here and fails in the reader. The NUL
// that ends a RapidJSON stream is not accepted, which makes an empty source fail here.
bool CanBeginValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
}

}  // namespace

const char* EventTypeName(ParseEventType type) {
  // Indexed by the numeric value of ParseEventType, so the order must follow the enum and the 14
  // below must grow with it.
  static const char* const kNames[] = {"null",   "bool",  "int",    "uint",           "int64",
                                       "uint64", "double", "number", "string",         "[key]",
                                       "[start object]", "[end object]", "[start array]", "[end array]"};
  int i = static_cast<int>(type);
  return i >= 0 && i < 14 ? kNames[i] : "unknown";
}

const char* KeyName(SnapshotKey key) {
  // In the numeric order of SnapshotKey, which differs from that of kKeyTable: UNKNOWN sits at 18,
  // between sample_fields and trace_tree.
  static const char* const kNames[] = {"root",
                                       "edges",
                                       "nodes",
                                       "samples",
                                       "strings",
                                       "trace_function_infos",
                                       "snapshot",
                                       "node_count",
                                       "edge_count",
                                       "trace_function_count",
                                       "meta",
                                       "node_fields",
                                       "node_types",
                                       "edge_fields",
                                       "edge_types",
                                       "trace_function_info_fields",
                                       "trace_node_fields",
                                       "sample_fields",
                                       "UNKNOWN",
                                       "trace_tree",
                                       "location_fields",
                                       "locations"};
  int i = static_cast<int>(key);
  return i >= 0 && i < 22 ? kNames[i] : "UNKNOWN";
}

std::string ParseErrorMessage(std::string_view errorText, size_t offset) {
  std::string out =
      "A parser error occurred, this could be due to incomplete JSON or an invalid archive.\nError: [ ";
  out.append(errorText);
  out.append(" ]\nThe error occured at file offset: ");
  out.append(std::to_string(offset));
  return out;
}

SnapshotParser::SnapshotParser(std::istream& source, uint32_t maxStringLength, size_t blockSize)
    : source_(source), maxStringLength(maxStringLength), blockSize_(blockSize) {}

ParseResult SnapshotParser::Parse() {
  BufferedInputStream stream(source_, blockSize_);
  return RunParse(stream);
}

ParseResult SnapshotParser::RunParse(BufferedInputStream& stream) {
  // Kept so that TakeNumberRun can read from the same stream in the middle of a callback. Callers
  // hold the stream as a local, so the pointer is good only while they run.
  stream_ = &stream;
  // A first byte that cannot begin a JSON value (the first byte of a gzip
  // file read as plain text, for one) means no JSON document is there.
  for (char c = stream.Peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = stream.Peek()) stream.Take();
  if (!CanBeginValue(stream.Peek())) {
    return ParseResult{true, ParseErrorMessage(rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentEmpty),
                                               stream.Tell()),
                       nullptr};
  }
  EventHandler handler(*this);
  rapidjson::Reader reader;
  reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
  // Tested before the reader's own error: a handler that answers false makes RapidJSON report a
  // termination error too, which would hide the message of the failed check.
  if (failed) return ParseResult{true, message, nullptr};
  if (reader.HasParseError()) {
    return ParseResult{true, ParseErrorMessage(rapidjson::GetParseError_En(reader.GetParseErrorCode()),
                                               reader.GetErrorOffset()),
                       nullptr};
  }
  return CheckSections();
}

bool SnapshotParser::Dispatch(const ParseEvent& e) {
  event_ = &e;
  DispatchEvent();
  return !failed;
}

// Updates containers_ first, so that its last entry describes the innermost open container when an
// On method runs. The reader pairs each end with a start, so pop_back has an entry to remove.
void SnapshotParser::DispatchEvent() {
  switch (event_->type) {
    case ParseEventType::startObject:
    case ParseEventType::startArray:
      containers_.push_back(event_->type == ParseEventType::startArray);
      break;
    case ParseEventType::endObject:
    case ParseEventType::endArray:
      containers_.pop_back();
      break;
    default:
      break;
  }
  switch (event_->type) {
    case ParseEventType::uint32:
      OnUint();
      break;
    case ParseEventType::string:
      OnString();
      break;
    case ParseEventType::key:
      OnKey();
      break;
    case ParseEventType::startObject:
      OnStartObject();
      break;
    case ParseEventType::endObject:
      OnEndObject();
      break;
    case ParseEventType::startArray:
      OnStartArray();
      break;
    case ParseEventType::endArray:
      OnEndArray();
      break;
    default:
      OnUnexpectedEvent();
      break;
  }
}

// A failed check does not leave the calling method: its remaining lines still run, and a later
// failure replaces the message. A snapshot object inside meta fails twice in OnStartObject, as
// nested and then as inside meta, and the second text is reported.
void SnapshotParser::Expect(bool condition, std::string_view text) {
  if (condition) return;
  failed = true;
  message.assign(text);
}

SnapshotKey SnapshotParser::KeyFromName(std::string_view name) {
  for (const KeyEntry& entry : kKeyTable) {
    if (entry.name == name) return entry.key;
  }
  std::string copy = CopyCString(name);
  std::fprintf(stderr, "Unknown key [%s]\n", copy.c_str());
  Expect(false, "Snapshot JSON parser: encountered unknown key");
  return SnapshotKey::UNKNOWN;
}

// The name stays current until the next one, also through nested arrays, which have no names of
// their own. Before the first key it is root, so the outermost object is taken as the root.
void SnapshotParser::OnKey() { currentKey = KeyFromName(event_->text); }

void SnapshotParser::OnStartObject() {
  switch (currentKey) {
    case SnapshotKey::root:
      Expect(!inRoot, "Snapshot JSON parser: encountered a nested root");
      Expect(!inSnapshot, "Snapshot JSON parser: encountered root inside snapshot");
      Expect(!inMeta, "Snapshot JSON parser: encountered root inside meta");
      inRoot = true;
      break;
    case SnapshotKey::snapshot:
      Expect(inRoot, "Snapshot JSON parser: encountered snapshot outside root");
      Expect(!inSnapshot, "Snapshot JSON parser: encountered nested snapshot");
      Expect(!inMeta, "Snapshot JSON parser: encountered snapshot inside meta");
      inSnapshot = true;
      break;
    case SnapshotKey::meta:
      Expect(inRoot, "Snapshot JSON parser: encountered meta outside root");
      Expect(inSnapshot, "Snapshot JSON parser: encountered meta outside snapshot");
      Expect(!inMeta, "Snapshot JSON parser: encountered nested meta");
      inMeta = true;
      break;
    default:
      // Returning instead of breaking keeps other keys out of seen_, where a value such as 19
      // (trace_tree) would index past its 18 entries.
      return;
  }
  seen_[static_cast<int>(currentKey)] = true;
}

void SnapshotParser::OnEndObject() {
  // Outer flags stay set while an inner object is open, so the flags are tested from the inside
  // out: meta, snapshot, root.
  if (inMeta) {
    inMeta = false;
  } else if (inSnapshot) {
    inSnapshot = false;
  } else {
    Expect(inRoot, "Snapsthot JSON parser: cannot exit past the root object");
    inRoot = false;
  }
}

// Allows two levels of arrays: the outer bracket sets inArray, an inner one sets inNestedArray,
// and a third level fails.
void SnapshotParser::OnStartArray() {
  Expect(!inNestedArray, "Snapshot JSON parser: encountered double nested array in meta");
  bool nested = inArray;
  if (inArray) {
    inNestedArray = true;
  } else {
    inArray = true;
  }
  switch (currentKey) {
    case SnapshotKey::edges:
    case SnapshotKey::nodes:
    case SnapshotKey::samples:
    case SnapshotKey::strings:
    case SnapshotKey::trace_function_infos:
    case SnapshotKey::node_fields:
    case SnapshotKey::edge_fields:
    case SnapshotKey::trace_function_info_fields:
    case SnapshotKey::trace_node_fields:
    case SnapshotKey::sample_fields:
      // Marked at the opening bracket, so an empty array counts as present.
      seen_[static_cast<int>(currentKey)] = true;
      break;
    case SnapshotKey::node_types:
    case SnapshotKey::edge_types:
      if (!nested) seen_[static_cast<int>(currentKey)] = true;
      break;
    case SnapshotKey::trace_tree:
    case SnapshotKey::location_fields:
    case SnapshotKey::locations:
      // Known but optional. Their values 19 to 21 lie beyond seen_, so they must not be marked.
      break;
    default:
      // A document that begins with an array ends here too, since the key is still root.
      std::fprintf(stderr, "Unknown array %s\n", KeyName(currentKey));
      Expect(false, "Unknown array");
      break;
  }
}

void SnapshotParser::OnEndArray() {
  if (inNestedArray) {
    inNestedArray = false;
  } else {
    inArray = false;
  }
}

std::string_view SnapshotParser::Truncated(std::string_view text) const {
  // Cut to length first, so that the NUL is looked for in the kept bytes only. With a limit of 4,
  // abcdef becomes abcd.
  if (maxStringLength != 0 && text.size() > maxStringLength) text = text.substr(0, maxStringLength);
  return UpToNul(text);
}

void SnapshotParser::OnString() {
  Expect(inArray, "Snapshot JSON parser: encountered string outside of an array");
  std::string_view text = event_->text;
  switch (currentKey) {
    case SnapshotKey::strings:
      // Added even when cut to nothing, because snapshot records refer to a string by its position
      // in the list.
      strings.push_back(Truncated(text));
      break;
    case SnapshotKey::node_fields:
      nodeFields.push_back(CopyCString(text));
      break;
    case SnapshotKey::edge_fields:
      edgeFields.push_back(CopyCString(text));
      break;
    case SnapshotKey::trace_function_info_fields:
      traceFunctionInfoFields.push_back(CopyCString(text));
      break;
    case SnapshotKey::trace_node_fields:
      traceNodeFields.push_back(CopyCString(text));
      break;
    case SnapshotKey::sample_fields:
      sampleFields.push_back(CopyCString(text));
      break;
    // Strings of an inner array go to enumValues, those of the outer one to fieldTypes.
    // [["hidden","array"],"string","number"] gives enumValues hidden and array, and fieldTypes
    // string and number; the inner array itself leaves no entry in fieldTypes.
    case SnapshotKey::node_types:
      (inNestedArray ? metaNodeTypes.enumValues : metaNodeTypes.fieldTypes).push_back(CopyCString(text));
      break;
    case SnapshotKey::edge_types:
      (inNestedArray ? metaEdgeTypes.enumValues : metaEdgeTypes.fieldTypes).push_back(CopyCString(text));
      break;
    case SnapshotKey::location_fields:
    case SnapshotKey::locations:
      break;
    default:
      Expect(false, std::string("Snapshot Property: ") + KeyName(currentKey) + " should have no String.\n");
      break;
  }
}

// The first number of a run comes as an event and is dealt with in OnUint. The ones after it are
// taken here without an event each, and the reader goes on from where the run stops.
template <typename List>
void SnapshotParser::TakeNumberRun(List* list) {
  // Only in an array: after a member value a comma starts the next member.
  if (containers_.empty() || !containers_.back()) return;
  if (list == nullptr) {
    stream_->TakeUnsignedRun([](uint32_t) {});
  } else if constexpr (std::is_same_v<List, WordColumns>) {
    WordColumnsAppender appender(*list);
    stream_->TakeUnsignedRun([&appender](uint32_t value) { appender.push_back(value); });
  } else {
    stream_->TakeUnsignedRun([list](uint32_t value) { list->push_back(value); });
  }
}

void SnapshotParser::OnUint() {
  uint32_t value = event_->number;
  switch (currentKey) {
    case SnapshotKey::edges:
      // Must come before the first push_back, while the list is still empty. It covers a document
      // that has no edge_count, or has edge_fields after it.
      PrepareColumns(edges, edgeFields.size());
      edges.push_back(value);
      TakeNumberRun(&edges);
      break;
    case SnapshotKey::nodes:
      PrepareColumns(nodes, nodeFields.size());
      nodes.push_back(value);
      TakeNumberRun(&nodes);
      break;
    case SnapshotKey::samples:
      samples.push_back(value);
      TakeNumberRun(&samples);
      break;
    case SnapshotKey::trace_function_infos:
      traceFunctionInfos.push_back(value);
      TakeNumberRun(&traceFunctionInfos);
      break;
    case SnapshotKey::node_count:
      Expect(inSnapshot, "Snapshot JSON parser: encountered node_count outside snapshot");
      nodeCount = value;
      // Reserves with the fields known so far. If node_fields comes after node_count, the columns
      // are set when the first node number arrives.
      ReserveWords(nodes, value, nodeFields.size());
      break;
    case SnapshotKey::edge_count:
      Expect(inSnapshot, "Snapshot JSON parser: encountered edge_count outside snapshot");
      edgeCount = value;
      ReserveWords(edges, value, edgeFields.size());
      break;
    case SnapshotKey::trace_function_count:
      Expect(inSnapshot, "Snapshot JSON parser: encountered trace_function_count outside snapshot");
      traceFunctionCount = value;
      break;
    case SnapshotKey::locations:
      // Location numbers are dropped, this first one included. The list type is spelled out
      // because nullptr gives the template nothing to deduce it from.
      TakeNumberRun<std::vector<uint32_t>>(nullptr);
      break;
    default:
      std::fprintf(stderr, "Snapshot Property: %s should have no Uint.\n", KeyName(currentKey));
      Expect(false, "Snapshot JSON parser: encountered unexpected Uint property");
      break;
  }
}

void SnapshotParser::OnUnexpectedEvent() {
  // Reached by null, true, false, negative or fractional numbers and integers above 4294967295.
  // The printed line names the event and the key, which the message does not.
  std::fprintf(stderr, "Don't know how to handle: %s for key: %s\n", EventTypeName(event_->type),
               KeyName(currentKey));
  Expect(false, "Snapshot JSON parser: encountered unknown key");
}

ParseResult SnapshotParser::CheckSections() {
  for (const SectionCheck& check : kSectionChecks) {
    if (!seen_[static_cast<int>(check.key)]) return ParseResult{true, check.message, nullptr};
  }
  // Ownership passes from the caller to the result here. The destructor is virtual, so deleting
  // through the base pointer destroys the whole parser.
  return ParseResult{false, "", std::unique_ptr<RawHeapSnapshot>(this)};
}

ArchiveSnapshotParser::ArchiveSnapshotParser(std::istream& source, uint32_t maxStringLength, std::string sourceName,
                                             size_t blockSize)
    : SnapshotParser(source, maxStringLength, blockSize), sourceName_(std::move(sourceName)) {}

ParseResult ArchiveSnapshotParser::Parse() {
  // Declared outside the block because ahead reads it from a second thread and has to be destroyed
  // before this method uses it directly again.
  GzipInputStream gzip(source_, kGzipWindowBits, kGzipReadBlock, kGzipInputBlock);
  ParseResult result;
  {
    // The text is inflated on a second thread, a few blocks ahead of the reader.
    ReadAheadStream ahead(gzip, kGzipReadBlock, kReadAheadBlocks);
    {
      BufferedInputStream stream(ahead, blockSize_);
      result = RunParse(stream);
    }
    // The JSON text may end before the member does (a NUL byte ends it):
    // read on to the trailer so that a damaged member is never taken as valid.
    if (!result.failed) ahead.buffer().Finish();
  }
  // A JSON error is answered before the gzip check, so damage that breaks the text is reported as
  // a parse error.
  if (result.failed) return result;
  gzip.buffer().Finish();
  if (!gzip.buffer().failure().empty()) {
    // CheckSections put this parser into the result. Without the release, leaving the method would
    // delete the parser while its caller still holds it.
    result.snapshot.release();  // the caller still owns this parser
    std::string where = sourceName_.empty() ? "" : sourceName_ + ": ";
    return ParseResult{true, where + gzip.buffer().failure(), nullptr};
  }
  return result;
}

}  // namespace tamsel

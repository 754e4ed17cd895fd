/*
 * Parses the text in place into a RapidJSON tree, then fills the inherited lists and counts
 * section by section from members found by name. Lookups do not fail: where an object or member is
 * missing they give a shared null, which the list and count helpers accept as absent. The helpers
 * share one error string and return false at the first value of a wrong kind, so the chain in
 * LoadFromText stops there and that message becomes the result. On success the loader hands itself
 * out as the finished snapshot.
 */
#include "tamsel/src/worker/heap_snapshot/in_memory_snapshot_loader.h"

#include <string>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "tamsel/src/worker/heap_snapshot/snapshot_parser.h"

namespace tamsel {
namespace {

using rapidjson::Value;

// A static, so that Member can return a reference that stays valid after the call.
const Value& NullValue() {
  static const Value null;
  return null;
}

// The member `name` of `object`, or null when `object` is no object or lacks it.
const Value& Member(const Value& object, const char* name) {
  // FindMember requires an object. Checking first also lets lookups nest: if "snapshot" is
  // missing, looking up "meta" in the null gives null again.
  if (!object.IsObject()) return NullValue();
  auto it = object.FindMember(name);
  return it == object.MemberEnd() ? NullValue() : it->value;
}

// A member that is absent (null) loads as empty; one of another kind than an
// array fails the load.
bool ArrayOrAbsent(const Value& value, const char* name, std::string& error) {
  if (value.IsArray() || value.IsNull()) return true;
  error = std::string("In-memory snapshot: \"") + name + "\" is not an array";
  return false;
}

std::string WrongKind(const char* name, rapidjson::SizeType position, const char* expected) {
  return "In-memory snapshot: element " + std::to_string(position) + " of \"" + name + "\" is not " + expected;
}

// Stops at the first element that is negative, fractional or above 2^32 - 1; the elements before
// it stay in `out`.
template <typename List>
bool UintListOf(const Value& value, const char* name, List& out, std::string& error) {
  if (!ArrayOrAbsent(value, name, error)) return false;
  if (value.IsNull()) return true;
  out.reserve(value.Size());
  for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
    if (!value[i].IsUint()) {
      error = WrongKind(name, i, "an unsigned 32-bit number");
      return false;
    }
    out.push_back(value[i].GetUint());
  }
  return true;
}

// Reads from element `from` on. The position in an error still counts from the start of the array.
template <typename List>
bool StringListOf(const Value& value, const char* name, List& out, std::string& error,
                  rapidjson::SizeType from = 0) {
  if (!ArrayOrAbsent(value, name, error)) return false;
  if (value.IsNull()) return true;
  for (rapidjson::SizeType i = from; i < value.Size(); ++i) {
    if (!value[i].IsString()) {
      error = WrongKind(name, i, "a string");
      return false;
    }
    // After in-place parsing the tree's strings point into text_, so each is copied to outlive
    // that block.
    out.push_back(std::string(UpToNul(std::string_view(value[i].GetString(), value[i].GetStringLength()))));
  }
  return true;
}

// The first element is itself a list of names, the others are plain strings:
// [["a","b"],"string","number"] gives enumValues {a, b} and fieldTypes {string, number}.
bool MetaTypesOf(const Value& value, const char* name, MetaTypes& out, std::string& error) {
  if (!ArrayOrAbsent(value, name, error)) return false;
  if (value.IsNull()) return true;
  // value[0] below needs at least one element.
  if (value.Empty()) return true;
  return StringListOf(value[0], name, out.enumValues, error) && StringListOf(value, name, out.fieldTypes, error, 1);
}

// An absent count leaves `out` as it was.
bool CountOf(const Value& value, const char* name, uint32_t& out, std::string& error) {
  if (value.IsNull()) return true;
  if (!value.IsUint()) {
    error = std::string("In-memory snapshot: \"") + name + "\" is not an unsigned 32-bit number";
    return false;
  }
  out = value.GetUint();
  return true;
}

}  // namespace

// Call this once: parsing writes decoded strings over text_, so the block no longer holds the
// original JSON afterwards.
ParseResult InMemorySnapshotLoader::LoadFromText() {
  rapidjson::Document document;
  document.ParseInsitu(text_);
  if (document.HasParseError()) {
    return ParseResult{true,
                       ParseErrorMessage(rapidjson::GetParseError_En(document.GetParseError()),
                                         document.GetErrorOffset()),
                       nullptr};
  }
  const Value& snapshot = Member(document, "snapshot");
  const Value& meta = Member(snapshot, "meta");
  std::string error;
  bool ok = UintListOf(Member(document, "edges"), "edges", edges, error) &&
            UintListOf(Member(document, "nodes"), "nodes", nodes, error) &&
            UintListOf(Member(document, "samples"), "samples", samples, error) &&
            UintListOf(Member(document, "trace_function_infos"), "trace_function_infos", traceFunctionInfos,
                       error) &&
            StringListOf(Member(document, "strings"), "strings", strings, error) &&
            CountOf(Member(snapshot, "node_count"), "node_count", nodeCount, error) &&
            CountOf(Member(snapshot, "edge_count"), "edge_count", edgeCount, error) &&
            CountOf(Member(snapshot, "trace_function_count"), "trace_function_count", traceFunctionCount, error) &&
            StringListOf(Member(meta, "node_fields"), "node_fields", nodeFields, error) &&
            StringListOf(Member(meta, "edge_fields"), "edge_fields", edgeFields, error) &&
            StringListOf(Member(meta, "trace_function_info_fields"), "trace_function_info_fields",
                         traceFunctionInfoFields, error) &&
            StringListOf(Member(meta, "trace_node_fields"), "trace_node_fields", traceNodeFields, error) &&
            StringListOf(Member(meta, "sample_fields"), "sample_fields", sampleFields, error) &&
            MetaTypesOf(Member(meta, "node_types"), "node_types", metaNodeTypes, error) &&
            MetaTypesOf(Member(meta, "edge_types"), "edge_types", metaEdgeTypes, error);
  if (!ok) return ParseResult{true, error, nullptr};
  // Ownership passes here, after the last check; the failing returns above create no owner that
  // could delete the loader under its caller.
  return ParseResult{false, "", std::unique_ptr<RawHeapSnapshot>(this)};
}

}  // namespace tamsel

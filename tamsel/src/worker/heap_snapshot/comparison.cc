/*
 * Compares two heap snapshots class by class and gives the result as JSON or as a text table. Each
 * snapshot is first reduced to its table of class totals; the tables are then matched by
 * constructor name, with a row of zeros standing in for a class that one side lacks. Differences
 * are second minus first, so growth is positive, and classes without a change are dropped from the
 * diff but stay in the two tables.
 */
#include "tamsel/src/worker/heap_snapshot/comparison.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace tamsel {
namespace {

// Subtracts unsigned, so the wrap is well defined, and then reads the result as signed: 5 to 3
// gives -2. A growth beyond 2147483647 turns negative, so 0 to 3000000000 gives -1294967296.
int32_t Change(uint32_t first, uint32_t second) { return static_cast<int32_t>(second - first); }

// Rows of a table by constructor name; the table must outlive the index.
std::unordered_map<std::string_view, const AggregateRow*> RowsByName(const AggregateTable& table) {
  std::unordered_map<std::string_view, const AggregateRow*> rows;
  rows.reserve(table.size());
  // The keys are views into the rows' own names, so changing or moving the table invalidates them.
  // For a repeated name the first row stays.
  for (const AggregateRow& row : table) rows.emplace(row.className, &row);
  return rows;
}

// Formats twice: the first call only measures, the second writes into the grown string. For 100
// characters the string grows by 101, as snprintf also writes a terminating zero, and is then cut
// back to 100. An error or an empty result leaves the string as it was.
template <typename... Args>
void AppendFormatted(std::string& out, const char* format, Args... args) {
  int length = std::snprintf(nullptr, 0, format, args...);
  if (length <= 0) return;
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(length) + 1);
  std::snprintf(out.data() + at, static_cast<size_t>(length) + 1, format, args...);
  out.resize(at + static_cast<size_t>(length));
}

// Both formats take ten values with the same widths, which keeps headings and numbers aligned;
// change them together. Widths are minimums, so a name longer than 20 characters is printed whole
// and pushes its row to the right.
constexpr const char* kHeadingFormat = "%20s%10s %15s %15s%15s %15s %15s%10s %15s %15s\n";
constexpr const char* kRowFormat = "%20s%10d %15u %15u%+15d %+15d %+15d%10d %15d %15d\n";

}  // namespace

DiffRow MakeDiffRow(int32_t count, int32_t shallowSize, int32_t retainedSize) {
  return DiffRow{count, shallowSize, retainedSize};
}

DiffRow RowDifference(const AggregateRow& first, const AggregateRow& second) {
  return MakeDiffRow(Change(first.count, second.count), Change(first.shallowSize, second.shallowSize),
                     Change(first.retainedSize, second.retainedSize));
}

AggregateRow ZeroAggregateRow() { return AggregateRow{}; }

DiffMap DiffTables(const AggregateTable& first, const AggregateTable& second) {
  const AggregateRow zero = ZeroAggregateRow();
  auto secondRows = RowsByName(second);
  DiffMap diffs;
  // Covers the classes of the first table, whether or not the second has them. One with count 4
  // here and no row there gets a count of -4.
  for (const AggregateRow& row : first) {
    auto found = secondRows.find(row.className);
    diffs.insert_or_assign(row.className, RowDifference(row, found == secondRows.end() ? zero : *found->second));
  }
  // Only classes new in the second table are left; their differences are their full totals.
  for (const AggregateRow& row : second) {
    if (!diffs.contains(row.className)) diffs.emplace(row.className, RowDifference(zero, row));
  }
  return diffs;
}

DiffMap ChangedDiffs(const DiffMap& diffs) {
  DiffMap changed;
  for (const auto& [name, row] : diffs) {
    // One changed number is enough to keep a class: with equal count and shallow size it may still
    // retain more or less than before.
    if (row.count != 0 || row.shallowSize != 0 || row.retainedSize != 0) changed.emplace(name, row);
  }
  return changed;
}

DiffResult BuildDiff(const JsHeapSnapshot& first, const JsHeapSnapshot& second) {
  DiffResult result;
  result.aggregate1 = BuildAggregateTable(first);
  result.aggregate2 = BuildAggregateTable(second);
  result.diff = ChangedDiffs(DiffTables(result.aggregate1, result.aggregate2));
  return result;
}

// The signed fields select the signed form of the shared row writer, so losses come out as
// negative numbers.
void WriteDiffRow(JsonWriter& writer, const std::string& name, const DiffRow& row) {
  WriteConstructorRow(writer, name, row.count, row.shallowSize, row.retainedSize);
}

void WriteDiffArray(JsonWriter& writer, const DiffMap& diff) {
  writer.StartArray();
  for (const auto& [name, row] : diff) WriteDiffRow(writer, name, row);
  writer.EndArray();
}

void WriteAggregateArray(JsonWriter& writer, const AggregateTable& table) {
  writer.StartArray();
  for (const AggregateRow& row : table) WriteAggregateRow(writer, row);
  writer.EndArray();
}

// Writes one complete object at the writer's current position; inside another object the caller
// must have written the key first.
void WriteDiffResult(JsonWriter& writer, const DiffResult& result) {
  writer.StartObject();
  writer.Key("aggregate1");
  WriteAggregateArray(writer, result.aggregate1);
  writer.Key("aggregate2");
  WriteAggregateArray(writer, result.aggregate2);
  writer.Key("diff");
  WriteDiffArray(writer, result.diff);
  writer.EndObject();
}

std::string DiffToJson(const JsHeapSnapshot& first, const JsHeapSnapshot& second) {
  DiffResult result = BuildDiff(first, second);
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("diffResult");
  WriteDiffResult(writer, result);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string DiffTableText(const DiffResult& result) {
  std::string out;
  AppendFormatted(out, kHeadingFormat, "constructor", "Count", "Shallow Size", "Retained Size", "Count diff",
                  "Shallow diff", "Retained diff", "Count", "Shallow Size", "Retained Size");
  AppendFormatted(out, kHeadingFormat, "-----------", "-----", "------------", "-------------", "----------",
                  "------------", "-------------", "-----", "------------", "-------------");
  // Has to live as long as the loop below, because rowOf returns a reference to it for a class
  // missing on one side.
  const AggregateRow zero = ZeroAggregateRow();
  auto firstRows = RowsByName(result.aggregate1);
  auto secondRows = RowsByName(result.aggregate2);
  auto rowOf = [&](const auto& rows, const std::string& name) -> const AggregateRow& {
    auto found = rows.find(name);
    return found == rows.end() ? zero : *found->second;
  };
  // The diff decides which classes are printed, so unchanged ones do not appear.
  for (const auto& [name, diff] : result.diff) {
    const AggregateRow& first = rowOf(firstRows, name);
    const AggregateRow& second = rowOf(secondRows, name);
    // The first group's count and the whole second group print signed.
    AppendFormatted(out, kRowFormat, name.c_str(), static_cast<int>(static_cast<int32_t>(first.count)),
                    static_cast<unsigned>(first.shallowSize), static_cast<unsigned>(first.retainedSize),
                    static_cast<int>(diff.count), static_cast<int>(diff.shallowSize),
                    static_cast<int>(diff.retainedSize), static_cast<int>(static_cast<int32_t>(second.count)),
                    static_cast<int>(static_cast<int32_t>(second.shallowSize)),
                    static_cast<int>(static_cast<int32_t>(second.retainedSize)));
  }
  return out;
}

void PrintDiffTable(const DiffResult& result) {
  std::string text = DiffTableText(result);
  // Written by length and not as a format string, so a percent sign in a class name is printed as
  // it is.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tamsel

// Comparison of the per-constructor aggregate tables of two snapshots: the
// change of count, shallow size and retained size of every constructor from
// the first snapshot to the second, as JSON text or as a printed table.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "tamsel/src/worker/heap_snapshot/class_aggregation.h"
#include "tamsel/src/worker/heap_snapshot/heap_snapshot.h"

namespace tamsel {

// Second snapshot's figure minus the first's, modulo 2^32, read as signed.
struct DiffRow {
  int32_t count = 0;
  int32_t shallowSize = 0;
  int32_t retainedSize = 0;
};

// Constructor name to its change; the iteration order is the map's own.
using DiffMap = std::unordered_map<std::string, DiffRow>;

struct DiffResult {
  AggregateTable aggregate1;
  AggregateTable aggregate2;
  // Only the constructors with at least one non-zero change.
  DiffMap diff;
};

DiffRow MakeDiffRow(int32_t count, int32_t shallowSize, int32_t retainedSize);
// second - first, each member wrapping in 32 bits.
DiffRow RowDifference(const AggregateRow& first, const AggregateRow& second);
// The stand-in for a constructor that one table lacks: empty name, all zero.
AggregateRow ZeroAggregateRow();

// A row for every constructor of either table; one that a table lacks
// counts as a zero row there.
DiffMap DiffTables(const AggregateTable& first, const AggregateTable& second);
// Copies of the rows with a non-zero member.
DiffMap ChangedDiffs(const DiffMap& diffs);
// Both models must be initialized; they are only read.
DiffResult BuildDiff(const JsHeapSnapshot& first, const JsHeapSnapshot& second);

void WriteDiffRow(JsonWriter& writer, const std::string& name, const DiffRow& row);
void WriteDiffArray(JsonWriter& writer, const DiffMap& diff);
void WriteAggregateArray(JsonWriter& writer, const AggregateTable& table);
void WriteDiffResult(JsonWriter& writer, const DiffResult& result);
// {"diffResult":{"aggregate1":[..],"aggregate2":[..],"diff":[..]}}, compact.
std::string DiffToJson(const JsHeapSnapshot& first, const JsHeapSnapshot& second);

// The comparison table: a header line, a rule line and one line per changed
// constructor in the diff map's order, each ending in a line feed.
std::string DiffTableText(const DiffResult& result);
// Writes DiffTableText to standard output.
void PrintDiffTable(const DiffResult& result);

}  // namespace tamsel

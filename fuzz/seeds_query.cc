// Seeds of the iterator options and trace targets: options and traces of
// every carried kind, in their binary forms.
#include <string>

#include "fuzz/seeds.h"
#include "pkg/tracing/trace.h"
#include "pkg/tracing/wire/binary.h"
#include "query/iterator_options.h"
#include "vornql/parser.h"

namespace vorn::fuzz {

// Saves default-constructed options first, then a set with nearly everything filled in, so the
// corpus has both ends of the encoding.
VORN_SEEDS(IteratorOptionsSeeds) {
  using namespace vorn::query;
  IteratorOptions bare;
  Save("iterator_options", "bare", Must(bare.MarshalBinary(), "bare options"));

  IteratorOptions full;
  full.Expr = Must(vornql::ParseExpr("mean(value)"), "expression");
  full.Condition = Must(vornql::ParseExpr("host =~ /^a/ AND value > 2.5"), "condition");
  // The second reference is given no type, unlike the first.
  full.Aux = {vornql::VarRef("a", vornql::DataType::Float), vornql::VarRef("b")};
  auto m = std::make_shared<vornql::Measurement>();
  m->Database = "db";
  m->RetentionPolicy = "rp";
  m->Name = "cpu";
  full.Sources.push_back(m);
  // The second source is chosen by a pattern instead of by names, and is also marked as a target.
  auto re = std::make_shared<vornql::Measurement>();
  re->Regex = std::make_shared<vornql::RegexLiteral>(Must(vornql::CompileRegex("^m.*$"), "regex"));
  re->IsTarget = true;
  full.Sources.push_back(re);
  full.Interval = {60'000'000'000, 1'000'000'000};
  full.Dimensions = {"host", "region"};
  full.GroupBy = {"host"};
  // This depends on the zone being loadable on the machine; otherwise Must ends the run.
  full.Location = Must(timeutil::LoadZone("Europe/Berlin"), "zone");
  full.Fill = vornql::FillOption::NumberFill;
  full.FillValue = vornql::Value::Float(0.5);
  full.StartTime = -1000;
  full.EndTime = 1000;
  full.Ascending = true;
  full.Limit = 10;
  full.Offset = 2;
  full.SLimit = 3;
  full.SOffset = 1;
  full.StripName = true;
  full.Ordered = true;
  full.MaxSeriesN = 100;
  Save("iterator_options", "full", Must(full.MarshalBinary(), "full options"));
}

// The empty trace is marshalled through Trace, while the two-span one is assembled from wire
// structs, which lets the code set ids and times directly.
VORN_SEEDS(TraceSeeds) {
  using namespace vorn::tracing;
  Trace empty;
  Save("trace", "empty", Must(empty.MarshalBinary(), "empty trace"));

  // Fixed identities and instants, so that the seeds stay the same.
  wire::Span root;
  root.Context = {7, 1};
  root.Name = "select";
  root.Start = {1600000000, 5};
  root.Labels = {"db", "x", "rp", "autogen"};
  wire::Span child;
  child.Context = {7, 2};
  // Matches the second number of the root's Context, which ties the child to it.
  child.ParentSpanID = 1;
  child.Name = "create_iterator";
  child.Start = {wire::kMinTimestampSeconds, 0};
  // Every value but the string is held as an int64_t, whatever its declared type. The double is
  // stored as its IEEE 754 bits: 0x3FF8000000000000 is 1.5.
  child.Fields = {{"s", wire::FieldTypeString, std::string("text")},
                  {"b", wire::FieldTypeBool, int64_t(1)},
                  {"i", wire::FieldTypeInt64, int64_t(-5)},
                  {"u", wire::FieldTypeUint64, int64_t(7)},
                  {"d", wire::FieldTypeDuration, int64_t(1500)},
                  {"f", wire::FieldTypeFloat64, int64_t(0x3FF8000000000000)}};
  Save("trace", "two_spans", wire::Trace{{root, child}}.Marshal());
}

}  // namespace vorn::fuzz

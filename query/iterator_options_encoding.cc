// The binary form of iterator options: the message query.IteratorOptions of
// query/internal/internal.proto.
#include <climits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/format/format.h"
#include "query/internal/internal.pb.h"
#include "query/iterator_options.h"
#include "vornql/parser.h"

namespace vorn::query {

namespace {

Result<query::IteratorOptions> decodeIteratorOptions(const ::query::IteratorOptions& pb);

// Here ::query::IteratorOptions is the protobuf message and plain IteratorOptions the record of
// vorn::query. Expressions, regexes and zones go out as text that decodeIteratorOptions parses
// again, so their printed form has to stay parseable. InterruptCh and Authorizer are not written.
Result<::query::IteratorOptions> encodeIteratorOptions(const IteratorOptions& opt) {
  ::query::IteratorOptions pb;
  if (opt.Expr) pb.set_expr(opt.Expr->String());
  for (const vornql::VarRef& ref : opt.Aux) {
    ::query::VarRef* f = pb.add_fields();
    f->set_val(ref.Val);
    // The enum's number is the wire value: Integer travels as 2, so renumbering DataType changes
    // the meaning of stored messages.
    f->set_type(int32_t(ref.Type));
  }
  // The names go out a second time, untyped, for a reader that knows just aux;
  // decodeIteratorOptions prefers fields.
  for (const vornql::VarRef& ref : opt.Aux) pb.add_aux(ref.Val);
  for (const vornql::SourcePtr& src : opt.Sources) {
    const auto* m = vornql::As<vornql::Measurement>(src.get());
    // Fails the whole encoding: leaving the source out would silently change what the options
    // read.
    if (m == nullptr) return Fail(NewError("binary form of iterator options holds measurement sources only"));
    ::query::Measurement* out = pb.add_sources();
    out->set_database(m->Database);
    out->set_retentionpolicy(m->RetentionPolicy);
    out->set_name(m->Name);
    if (m->Regex && m->Regex->Val) out->set_regex(m->Regex->Val->pattern());
    out->set_istarget(m->IsTarget);
    out->set_systemiterator(m->SystemIterator);
  }
  // mutable_interval creates the submessage, so a zero interval is written too, as two explicit
  // zeros.
  pb.mutable_interval()->set_duration(opt.Interval.Duration);
  pb.mutable_interval()->set_offset(opt.Interval.Offset);
  for (const std::string& d : opt.Dimensions) pb.add_dimensions(d);
  for (const std::string& g : opt.GroupBy) pb.add_groupby(g);
  pb.set_fill(int32_t(opt.Fill));
  // A value of another kind is dropped: Integer 3 comes back as no value, while the Fill option
  // itself survives.
  if (opt.FillValue.kind() == vornql::Value::Kind::Float) pb.set_fillvalue(opt.FillValue.float64());
  if (opt.Condition) pb.set_condition(opt.Condition->String());
  pb.set_starttime(opt.StartTime);
  pb.set_endtime(opt.EndTime);
  // Just the name is kept, so a fixed zone's offset is lost.
  if (opt.Location) pb.set_location(opt.Location->name());
  pb.set_ascending(opt.Ascending);
  pb.set_limit(opt.Limit);
  pb.set_offset(opt.Offset);
  pb.set_slimit(opt.SLimit);
  pb.set_soffset(opt.SOffset);
  pb.set_stripname(opt.StripName);
  pb.set_dedupe(opt.Dedupe);
  pb.set_maxseriesn(opt.MaxSeriesN);
  pb.set_ordered(opt.Ordered);
  return pb;
}

Result<std::shared_ptr<vornql::Measurement>> decodeMeasurement(const ::query::Measurement& pb) {
  auto m = std::make_shared<vornql::Measurement>();
  m->Database = pb.database();
  m->RetentionPolicy = pb.retentionpolicy();
  m->Name = pb.name();
  m->IsTarget = pb.istarget();
  m->SystemIterator = pb.systemiterator();
  if (pb.has_regex()) {
    Result<vornql::RegexPtr> re = vornql::CompileRegex(pb.regex());
    if (!re) {
      return Failf("invalid binary measurement regex: value={}, err={}", format::Quote(pb.regex()),
                   re.error().message());
    }
    m->Regex = std::make_shared<vornql::RegexLiteral>(std::move(*re));
  }
  return m;
}

// Plain values first, then the parts that need parsing: expression, zone, sources, condition. The
// first of these to fail decides the error, whatever the order of the bytes, so moving a block
// changes which message a caller sees.
Result<query::IteratorOptions> decodeIteratorOptions(const ::query::IteratorOptions& pb) {
  IteratorOptions opt;
  opt.Interval = {pb.interval().duration(), pb.interval().offset()};
  opt.Dimensions.assign(pb.dimensions().begin(), pb.dimensions().end());
  opt.Fill = vornql::FillOption(pb.fill());
  opt.StartTime = pb.starttime();
  opt.EndTime = pb.endtime();
  opt.Ascending = pb.ascending();
  opt.Limit = pb.limit();
  opt.Offset = pb.offset();
  opt.SLimit = pb.slimit();
  opt.SOffset = pb.soffset();
  opt.StripName = pb.stripname();
  opt.Dedupe = pb.dedupe();
  opt.MaxSeriesN = pb.maxseriesn();
  opt.Ordered = pb.ordered();

  if (pb.has_expr()) {
    Result<vornql::ExprPtr> e = vornql::ParseExpr(pb.expr());
    if (!e) return Fail(e.error());
    opt.Expr = std::move(*e);
  }
  if (pb.has_location()) {
    Result<timeutil::Zone> z = timeutil::LoadZone(pb.location());
    if (!z) return Fail(z.error());
    opt.Location = *z;
  }
  // One typed entry is enough to ignore aux altogether; merging the two would double the names, as
  // the encoder writes both lists.
  if (pb.fields_size() > 0) {
    for (const ::query::VarRef& f : pb.fields()) opt.Aux.emplace_back(f.val(), vornql::DataType(f.type()));
  } else {
    for (const std::string& name : pb.aux()) opt.Aux.emplace_back(name, vornql::DataType::Unknown);
  }
  for (const ::query::Measurement& m : pb.sources()) {
    Result<std::shared_ptr<vornql::Measurement>> src = decodeMeasurement(m);
    if (!src) return Fail(src.error());
    opt.Sources.push_back(std::move(*src));
  }
  opt.GroupBy.insert(pb.groupby().begin(), pb.groupby().end());
  if (pb.has_fillvalue()) opt.FillValue = vornql::Value::Float(pb.fillvalue());
  if (pb.has_condition()) {
    Result<vornql::ExprPtr> c = vornql::ParseExpr(pb.condition());
    if (!c) return Fail(c.error());
    opt.Condition = std::move(*c);
  }
  return opt;
}

}  // namespace

// Building the message fails on a source that is no measurement; turning it into bytes fails when
// it passes protobuf's 2 GiB limit.
Result<std::string> IteratorOptions::MarshalBinary() const {
  Result<::query::IteratorOptions> pb = encodeIteratorOptions(*this);
  if (!pb) return Fail(pb.error());
  std::string out;
  if (!pb->SerializeToString(&out)) return Fail(NewError("binary iterator options: the message does not serialize"));
  return out;
}

// Decodes into a separate record and moves it over this one as the last step. A failure therefore
// leaves the receiver as it was, and a success replaces it whole: fields absent from buf do not
// keep their old values.
Error IteratorOptions::UnmarshalBinary(std::string_view buf) {
  ::query::IteratorOptions pb;
  // Parsed without the runtime's own check of required fields, which would
  // print its complaint; the check comes after, with our message.
  if (buf.size() > size_t(INT_MAX) || !pb.ParsePartialFromArray(buf.data(), int(buf.size()))) {
    // The size is tested before parsing because protobuf takes the length as an int, and the cast
    // would cut a larger one.
    return NewError("binary iterator options: malformed message");
  }
  if (!pb.IsInitialized()) {
    // The text gives the path of the gap, such as Fields[0].Val for a reference without its name.
    return Errorf("binary iterator options: missing required field {}", pb.InitializationErrorString());
  }
  Result<IteratorOptions> opt = decodeIteratorOptions(pb);
  if (!opt) return opt.error();
  *this = std::move(*opt);
  return Error();
}

}  // namespace vorn::query

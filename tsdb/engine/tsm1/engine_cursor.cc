// The engine's reads of one series: a cursor per variable reference, and
// the series iterator over the main, auxiliary and condition cursors.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/points.h"
#include "pkg/errors/panic.h"
#include "pkg/metrics/metrics.h"
#include "tsdb/engine/tsm1/cast_cursor.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/iterator.h"
#include "tsdb/engine/tsm1/literal_cursor.h"
#include "tsdb/engine/tsm1/metrics.h"
#include "tsdb/engine/tsm1/value_cursor.h"
#include "vornql/walk.h"

namespace vorn::tsm1 {

using vornql::DataType;

namespace {

// Builds the cursors that read one series and wraps them in a series iterator.
// createVarRefSeriesIterator parses the tags out of the series key, has buildCursor make the main
// cursor, and lets fieldCursors make the auxiliary and condition cursors through that same
// function. buildCursor answers system names first, then looks up the field's stored type and
// calls buildTypedCursor, which joins cached values with those in the files. A null from
// buildCursor means the name or the requested type cannot be read: the main cursor then yields no
// iterator, while the other cursors fall back to a typed null or a tag value.
std::unique_ptr<cursor> stringList(std::vector<std::string> values) {
  return std::make_unique<stringSliceCursor>(std::move(values));
}

// The cursor of the system name ref names that needs no field lookup, or
// null for another name.
std::unique_ptr<cursor> seriesNameCursor(std::string_view name, std::string_view measurement,
                                         std::string_view seriesKey, const models::Tags& tags,
                                         const vornql::Expr* condition) {
  if (name == "_name") return stringList({std::string(measurement)});
  if (name == "_tagKey") {
    std::vector<std::string> keys;
    // For cpu,host=h0,region=eu this gives "host" and "region", in the order of the tags.
    for (const models::Tag& t : tags) keys.push_back(t.Key.str());
    return stringList(std::move(keys));
  }
  if (name == "_tagValue") return stringList(matchTagValues(tags, condition));
  if (name == "_seriesKey") return stringList({std::string(seriesKey)});
  // Null sends buildCursor on to the measurement's fields.
  return nullptr;
}

// The shared literal cursor of the typed null of type, or null for a type
// that has none (Tag, Unknown, Time, Duration).
std::shared_ptr<cursorAt> nullLiteral(DataType type) {
  switch (type) {
    case DataType::Float:
    // A missing field asked for as AnyField has no stored type to follow, so it shares the float
    // null.
    case DataType::AnyField: return nilFloatLiteralValueCursor;
    case DataType::Integer: return nilIntegerLiteralValueCursor;
    case DataType::Unsigned: return nilUnsignedLiteralValueCursor;
    case DataType::String: return nilStringLiteralValueCursor;
    case DataType::Boolean: return nilBooleanLiteralValueCursor;
    // Null here makes fieldCursors treat the reference as a tag.
    default: return nullptr;
  }
}

// The literal of the series' tag name: its value as text, or the string
// null when the series lacks it or its value is empty.
std::shared_ptr<cursorAt> tagLiteral(const models::Tags& tags, std::string_view name) {
  const std::string v = tags.GetString(name);
  // An absent tag and an empty one cannot be told apart here; both read as null, never as "".
  if (v.empty()) return nilStringLiteralValueCursor;
  return std::make_shared<literalValueCursor>(vornql::Value::String(v));
}

// The condition with every comparison that has "_tagKey" as an operand
// replaced by true; the given expression is not changed.
vornql::ExprPtr neutraliseTagKey(const vornql::ExprPtr& condition) {
  // Matches only a reference that is itself the operand, not one nested deeper in it.
  auto isTagKey = [](const vornql::ExprPtr& e) {
    const auto* ref = vornql::As<vornql::VarRef>(e.get());
    return ref != nullptr && ref->Val == "_tagKey";
  };
  // The rewrite works on a clone because the caller's filter is held by shared pointer and may be
  // in use elsewhere.
  return vornql::RewriteExpr(vornql::CloneExpr(condition), [&](vornql::ExprPtr e) -> vornql::ExprPtr {
    const auto* b = vornql::As<vornql::BinaryExpr>(e.get());
    // The whole comparison goes, not just the reference: _tagKey = 'host' AND v > 5 becomes true
    // AND v > 5, so the field part still filters.
    if (b != nullptr && (isTagKey(b->LHS) || isTagKey(b->RHS))) return std::make_shared<vornql::BooleanLiteral>(true);
    return e;
  });
}

}  // namespace

// T must be the type the field is stored in; a conversion to another type is layered on top by
// buildCursor.
template <typename T>
std::unique_ptr<typedCursor<T>> Engine::buildTypedCursor(const context::Context& ctx, std::string_view,
                                                         std::string_view seriesKey, std::string_view field,
                                                         const query::IteratorOptions& opt) {
  // Series cpu,host=h0 and field v give cpu,host=h0#!~#v, the key used by both the cache and the
  // files.
  std::string key;
  key.reserve(seriesKey.size() + keyFieldSeparator.size() + field.size());
  key.append(seriesKey).append(keyFieldSeparator).append(field);
  // The cache is read before the key cursor is opened. Values move from the cache into files, so
  // in the reverse order a flush finishing in between could leave them out of both reads.
  Values cacheValues = Cache->Values(key);
  const int64_t seek = opt.SeekTime();
  // Both sources get the same seek time and direction, so that they can be merged in one order.
  return newValueCursor<T>(seek, opt.Ascending, std::move(cacheValues),
                           FileStore->KeyCursor(ctx, key, seek, opt.Ascending));
}

// The template's body is in this source file, so other translation units can link only to the five
// types instantiated here, which are the field types buildCursor switches over.
template std::unique_ptr<typedCursor<double>> Engine::buildTypedCursor<double>(
    const context::Context&, std::string_view, std::string_view, std::string_view, const query::IteratorOptions&);
template std::unique_ptr<typedCursor<int64_t>> Engine::buildTypedCursor<int64_t>(
    const context::Context&, std::string_view, std::string_view, std::string_view, const query::IteratorOptions&);
template std::unique_ptr<typedCursor<uint64_t>> Engine::buildTypedCursor<uint64_t>(
    const context::Context&, std::string_view, std::string_view, std::string_view, const query::IteratorOptions&);
template std::unique_ptr<typedCursor<std::string>> Engine::buildTypedCursor<std::string>(
    const context::Context&, std::string_view, std::string_view, std::string_view, const query::IteratorOptions&);
template std::unique_ptr<typedCursor<bool>> Engine::buildTypedCursor<bool>(
    const context::Context&, std::string_view, std::string_view, std::string_view, const query::IteratorOptions&);

// Returns null for an unknown measurement, an unknown field or a cast that does not exist; callers
// decide what that means.
std::unique_ptr<cursor> Engine::buildCursor(const context::Context& ctx, std::string_view measurement,
                                            std::string_view seriesKey, const models::Tags& tags,
                                            const vornql::VarRef& ref, const query::IteratorOptions& opt) {
  // System names come before the field lookup, so they work for a measurement without fields and
  // win over a field of the same name.
  if (auto c = seriesNameCursor(ref.Val, measurement, seriesKey, tags, opt.Condition.get())) return c;

  std::shared_ptr<tsdb::MeasurementFields> mf = MeasurementFieldSet()->FieldsByString(measurement);
  if (mf == nullptr) return nullptr;
  // Needs the measurement's field set, which is why seriesNameCursor does not handle it.
  if (ref.Val == "_fieldKey") return stringList(mf->FieldKeys());
  std::shared_ptr<const tsdb::Field> f = mf->Field(ref.Val);
  if (f == nullptr) return nullptr;

  // The inner cursor of a cast, in the stored type.
  auto stored = [&]<typename T>(std::type_identity<T>) {
    return buildTypedCursor<T>(ctx, measurement, seriesKey, ref.Val, opt);
  };
  // Unknown and AnyField accept whatever type is stored. Any other differing type needs a cast:
  // Float asked of an Integer field reads int64_t values through floatCastIntegerCursor.
  if (ref.Type != DataType::Unknown && ref.Type != DataType::AnyField && ref.Type != f->Type) {
    using id = std::type_identity<double>;
    using ii = std::type_identity<int64_t>;
    using iu = std::type_identity<uint64_t>;
    switch (ref.Type) {
      case DataType::Float:
        if (f->Type == DataType::Integer) return std::make_unique<floatCastIntegerCursor>(stored(ii()));
        if (f->Type == DataType::Unsigned) return std::make_unique<floatCastUnsignedCursor>(stored(iu()));
        // Float asked of a String or Boolean field has no cast. As an auxiliary reference it then
        // becomes the float null.
        return nullptr;
      case DataType::Integer:
        if (f->Type == DataType::Float) return std::make_unique<integerCastFloatCursor>(stored(id()));
        if (f->Type == DataType::Unsigned) return std::make_unique<integerCastUnsignedCursor>(stored(iu()));
        return nullptr;
      case DataType::Unsigned:
        if (f->Type == DataType::Float) return std::make_unique<unsignedCastFloatCursor>(stored(id()));
        if (f->Type == DataType::Integer) return std::make_unique<unsignedCastIntegerCursor>(stored(ii()));
        return nullptr;
      // Nothing is cast to String or Boolean, and a Tag reference never reads a field.
      default: return nullptr;
    }
  }

  switch (f->Type) {
    case DataType::Float: return stored(std::type_identity<double>());
    case DataType::Integer: return stored(std::type_identity<int64_t>());
    case DataType::Unsigned: return stored(std::type_identity<uint64_t>());
    case DataType::String: return stored(std::type_identity<std::string>());
    case DataType::Boolean: return stored(std::type_identity<bool>());
    // A field stored with another type breaks an invariant; it is not an ordinary query error.
    default: Panic("unreachable");
  }
}

// Reads the files only; values still in the cache are not seen, unlike with buildTypedCursor.
std::unique_ptr<tsm1::KeyCursor> Engine::KeyCursor(const context::Context& ctx, std::string_view key, int64_t t,
                                                   bool ascending) {
  return FileStore->KeyCursor(ctx, key, t, ascending);
}

bool varRefSliceContains(const vornql::VarRefs& list, std::string_view name) {
  for (const vornql::VarRef& r : list) {
    if (r.Val == name) return true;
  }
  return false;
}

// Drops each entry of that name and keeps the order of the rest; the caller's list is untouched.
vornql::VarRefs varRefSliceRemove(const vornql::VarRefs& list, std::string_view name) {
  if (!varRefSliceContains(list, name)) return list;
  vornql::VarRefs out;
  for (const vornql::VarRef& r : list) {
    if (r.Val != name) out.push_back(r);
  }
  return out;
}

namespace {

// Builds the auxiliary or condition cursors of one series for refs: field
// cursors (counted in counter when there is one) read by timestamp through
// a bufCursor, typed nulls for missing fields, and tag values as literals.
template <typename Build>
cursorsAt fieldCursors(const vornql::VarRefs& refs, const models::Tags& tags, bool ascending,
                       metrics::Counter* counter, const Build& build) {
  // Each reference adds exactly one cursor, in order, so position i of the result belongs to
  // refs[i].
  cursorsAt out;
  out.reserve(refs.size());
  for (const vornql::VarRef& ref : refs) {
    // A reference typed Tag skips the field lookup, so a field of the same name cannot hide the
    // tag.
    if (ref.Type != DataType::Tag) {
      if (std::unique_ptr<cursor> c = build(ref)) {
        if (counter != nullptr) counter->Add(1);
        out.push_back(newBufCursor(std::move(c), ascending));
        continue;
      }
      if (std::shared_ptr<cursorAt> nil = nullLiteral(ref.Type)) {
        out.push_back(std::move(nil));
        continue;
      }
    }
    // Also reached by an untyped reference that matches no field: host of type Unknown on
    // cpu,host=h0 yields "h0".
    out.push_back(tagLiteral(tags, ref.Val));
  }
  return out;
}

}  // namespace

// A null ref asks for auxiliary values only. The result is null when ref is given but the series
// cannot supply it.
query::IteratorPtr Engine::createVarRefSeriesIterator(const context::Context& ctx, const vornql::VarRef* ref,
                                                      std::string_view name, std::string_view seriesKey,
                                                      const query::TagSet&, const vornql::ExprPtr& filter,
                                                      const vornql::VarRefs& conditionFields,
                                                      const query::IteratorOptions& opt) {
  // The parsed tags view seriesKey, which outlives this call; what the
  // iterator keeps of them is copied.
  const models::Tags tags = models::ParseKey(seriesKey).second;
  query::Tags tagSet;
  if (tags.Len() > 0) {
    query::Tags::Map m;
    for (const models::Tag& t : tags) m[t.Key.str()] = t.Value.str();
    tagSet = query::NewTags(std::move(m));
  }

  query::IteratorOptions itrOpt = opt;
  // The iterator tests points against this series' own filter instead of the query's whole
  // condition.
  itrOpt.Condition = filter;

  // These stay null when the context carries no metrics group, and counting is then skipped.
  metrics::Counter* refs = nullptr;
  metrics::Counter* auxs = nullptr;
  metrics::Counter* conds = nullptr;
  if (metrics::Group* g = metrics::GroupFromContext(ctx)) {
    refs = &g->GetCounter(numberOfRefCursorsCounter);
    auxs = &g->GetCounter(numberOfAuxCursorsCounter);
    conds = &g->GetCounter(numberOfCondCursorsCounter);
  }

  // Passes opt, not itrOpt, so "_tagValue" is matched against the query's whole condition.
  auto build = [&](const vornql::VarRef& r) { return buildCursor(ctx, name, seriesKey, tags, r, opt); };

  std::unique_ptr<cursor> cur;
  if (ref != nullptr) {
    cur = build(*ref);
    // Leaves before any auxiliary or condition cursor is built for a series that has nothing to
    // return.
    if (cur == nullptr) return nullptr;
    if (refs != nullptr) refs->Add(1);
  }

  cursorsAt aux = fieldCursors(opt.Aux, tags, opt.Ascending, auxs, build);

  // "_tagKey" names no field: the series' tag keys were settled by the
  // index, so its comparisons hold here.
  vornql::VarRefs condFields = conditionFields;
  // Both steps belong together: the name left in the list would get a cursor over the tag keys
  // read by timestamp, and the condition left as it was would refer to a name without a cursor.
  if (varRefSliceContains(condFields, "_tagKey")) {
    condFields = varRefSliceRemove(condFields, "_tagKey");
    itrOpt.Condition = neutraliseTagKey(itrOpt.Condition);
  }
  cursorsAt condCursors = fieldCursors(condFields, tags, opt.Ascending, conds, build);
  // Taken after the removal, so that name i still belongs to condition cursor i.
  std::vector<std::string> condNames = condFields.Strings();

  const std::vector<std::string> dims = opt.GetDimensions();
  // Keeps only the grouping tags: with dimension host, host=h0,region=eu becomes host=h0. The tag
  // literals above were made from the full set.
  tagSet = tagSet.Subset(dims);
  query::SharedBytes pointName(opt.StripName ? std::string() : std::string(name));

  // Without a main cursor there is no value type to follow, so a float iterator with a null cursor
  // carries the auxiliary values.
  if (cur == nullptr) {
    return newFloatIterator(std::move(pointName), std::move(tagSet), itrOpt, nullptr, std::move(aux),
                            std::move(condCursors), std::move(condNames));
  }
  // The typed iterator of the main cursor's own type.
  query::IteratorPtr out;
  auto typed = [&]<typename T>(std::type_identity<T>) {
    // The cursor's run-time type decides, because ref->Type may be Unknown or AnyField.
    auto* c = dynamic_cast<typedCursor<T>*>(cur.get());
    if (c == nullptr) return false;
    // Ownership passes on only once the type matches. A failed try leaves cur and the arguments
    // still to be moved intact for the next type.
    cur.release();
    out = newSeriesIterator<T>(std::move(pointName), std::move(tagSet), itrOpt, std::unique_ptr<typedCursor<T>>(c),
                               std::move(aux), std::move(condCursors), std::move(condNames));
    return true;
  };
  // The chain stops at the first match, so the moved arguments are consumed once.
  if (typed(std::type_identity<double>()) || typed(std::type_identity<int64_t>()) ||
      typed(std::type_identity<uint64_t>()) || typed(std::type_identity<std::string>()) ||
      typed(std::type_identity<bool>())) {
    return out;
  }
  Panic("unreachable");
}

}  // namespace vorn::tsm1

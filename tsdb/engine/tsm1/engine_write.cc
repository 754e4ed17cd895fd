// Point writes, the stored type of a key, query cost estimates, and the
// refilling of the index and the field set from the shard's own data.
#include <string>
#include <vector>

#include "models/points.h"
#include "tsdb/errors.h"
#include "tsdb/index_set.h"
#include "tsdb/engine/tsm1/engine.h"
#include "vornql/ast.h"
#include "vornql/walk.h"

namespace vorn::tsm1 {

// ---- Point writes -----------------------------------------------------------------

namespace {

// Stores n in the caller's counter under key, when the context has one.
void storeStat(const context::Context& ctx, context::Key key, int64_t n) {
  // The caller made the counter writable; the context only hands it on.
  if (const void* v = ctx.Value(key)) *static_cast<int64_t*>(const_cast<void*>(v)) = n;
}

// Adds the value x read at time t to the key's list, or returns the
// reader's failure.
template <typename V, typename T>
Error addValue(PointValues& values, std::string_view key, Result<T> x, int64_t t) {
  if (!x) return x.error();
  values.Add(key, V{t, *x});
  return Error();
}

}  // namespace

Error Engine::WritePoints(std::span<const std::unique_ptr<models::Point>> points) {
  return WritePointsWithContext(context::Context::Background(), points);
}

Error Engine::WritePointsWithContext(const context::Context& ctx,
                                     std::span<const std::unique_ptr<models::Point>> points) {
  // Close waits for the writes in flight, so a write holds the lock for
  // everything it does with the engine: taken before the map, let go after
  // the map is back in the pool. A snapshot is not taken halfway between
  // the cache and the WAL write either.
  std::shared_lock lock(mu_);
  // The map of an earlier write, emptied: the keys it held and their lists'
  // storage serve this write again.
  PointValuesPool::Handle values = pointValues_.Get();
  int64_t npoints = 0, nvalues = 0;
  Error seriesErr;
  // One buffer for every TSM key of the call: the series key and the
  // separator are copied once per point, the field key once per field.
  std::string key;
  for (const std::unique_ptr<models::Point>& p : points) {
    key.assign(p->Key());
    key.append(keyFieldSeparator);
    const size_t seriesLen = key.size();
    const int64_t t = p->UnixNano();

    models::FieldIterator& it = p->FieldIterator();
    while (it.Next()) {
      const std::string_view field = it.FieldKey();
      if (field == "time") continue;
      key.resize(seriesLen);
      key.append(field);
      const models::FieldType typ = it.Type();
      if (seriesTypeMap_ && !seriesTypeAccepts(key, typ)) {
        seriesErr = tsdb::ErrFieldTypeConflict;
        continue;
      }

      Error err;
      switch (typ) {
        case models::Integer:
          err = addValue<IntegerValue>(*values, key, it.IntegerValue(), t);
          break;
        case models::Float:
          err = addValue<FloatValue>(*values, key, it.FloatValue(), t);
          break;
        case models::Boolean:
          err = addValue<BooleanValue>(*values, key, it.BooleanValue(), t);
          break;
        case models::Unsigned:
          err = addValue<UnsignedValue>(*values, key, it.UnsignedValue(), t);
          break;
        case models::String:
          values->Add(key, NewStringValue(t, it.StringValue()));
          break;
        default:
          return Errorf("unknown field type for {}: {}", field, p->String());
      }
      if (err) return err;
      nvalues++;
    }
    npoints++;
  }
  const std::span<const KeyValues> sorted = values->Sorted();
  VORN_RETURN_IF_ERROR(Cache->WriteMulti(sorted));
  if (WALEnabled) {
    Result<int64_t> w = WAL->WriteMulti(sorted);
    if (!w) return w.error();
  }
  storeStat(ctx, &tsdb::StatPointsWritten, npoints);
  storeStat(ctx, &tsdb::StatValuesWritten, nvalues);
  return seriesErr;
}

bool Engine::seriesTypeAccepts(std::string_view key, models::FieldType typ) {
  if (auto [stored, ok] = seriesTypeMap_->Get(key); ok) return stored == typ;
  if (Result<models::FieldType> stored = Type(key); stored && *stored != typ) {
    seriesTypeMap_->Insert(key, *stored);
    return false;
  }
  // Another writer may have entered the key meanwhile: its type decides.
  auto [found, inserted] = seriesTypeMap_->Insert(key, typ);
  return inserted || found == typ;
}

Result<int64_t> Engine::WriteTo(tar::Output&) { return Fail(errNotImplemented); }

// ---- Stored types -------------------------------------------------------------------

Result<models::FieldType> Engine::Type(std::string_view key) {
  if (Result<models::FieldType> t = Cache->Type(key)) return *t;
  Result<uint8_t> block = FileStore->Type(key);
  if (!block) return Fail(block.error());
  switch (*block) {
    case BlockFloat64:
      return models::Float;
    case BlockInteger:
      return models::Integer;
    case BlockBoolean:
      return models::Boolean;
    case BlockString:
      return models::String;
    case BlockUnsigned:
      return models::Unsigned;
    default:
      return Fail(tsdb::ErrUnknownFieldType);
  }
}

// ---- Cost estimates -------------------------------------------------------------------

Result<query::IteratorCost> Engine::IteratorCost(std::string_view measurement, const query::IteratorOptions& opt) {
  Result<bool> exists = index_->MeasurementExists(measurement);
  if (!exists) return Fail(exists.error());
  if (!*exists) return query::IteratorCost{};

  tsdb::IndexSet is;
  is.Indexes = {index_.get()};
  is.SeriesFile = sfile_;
  Result<std::vector<query::TagSet>> tagSets = is.TagSets(sfile_, measurement, opt);
  if (!tagSets) return Fail(tagSets.error());

  // The field that the read itself touches: the expression, or the first
  // argument of its call.
  const vornql::VarRef* ref = vornql::As<vornql::VarRef>(opt.Expr.get());
  if (const auto* call = vornql::As<vornql::Call>(opt.Expr.get()); call != nullptr && !call->Args.empty()) {
    ref = vornql::As<vornql::VarRef>(call->Args.front().get());
  }

  query::IteratorCost c;
  c.NumShards = 1;
  for (const query::TagSet& ts : *tagSets) {
    c.NumSeries += int64_t(ts.SeriesKeys.size());
    for (size_t i = 0; i < ts.SeriesKeys.size(); i++) {
      const std::string& series = ts.SeriesKeys[i];
      if (ref != nullptr) c = c.Combine(seriesCost(series, ref->Val, opt.StartTime, opt.EndTime));
      for (const vornql::VarRef& aux : opt.Aux) c = c.Combine(seriesCost(series, aux.Val, opt.StartTime, opt.EndTime));
      if (i < ts.Filters.size() && ts.Filters[i] != nullptr) {
        for (const vornql::VarRef& name : vornql::ExprNames(ts.Filters[i])) {
          c = c.Combine(seriesCost(series, name.Val, opt.StartTime, opt.EndTime));
        }
      }
    }
  }
  return c;
}

query::IteratorCost Engine::seriesCost(std::string_view seriesKey, std::string_view field, int64_t tmin,
                                       int64_t tmax) {
  std::string key;
  key.reserve(seriesKey.size() + keyFieldSeparator.size() + field.size());
  key.append(seriesKey).append(keyFieldSeparator).append(field);
  query::IteratorCost c = FileStore->Cost(key, tmin, tmax);
  tsm1::Values cached = Cache->Values(key);
  Include(cached, tmin, tmax);
  c.CachedValues = int64_t(cached.size());
  return c;
}

// ---- Metadata load ----------------------------------------------------------------------

vornql::DataType blockFieldType(uint8_t block) {
  static constexpr vornql::DataType types[8] = {
      vornql::DataType::Float,    vornql::DataType::Integer, vornql::DataType::Boolean, vornql::DataType::String,
      vornql::DataType::Unsigned, vornql::DataType::Unknown, vornql::DataType::Unknown, vornql::DataType::Unknown,
  };
  return types[block & 7];
}

Error Engine::LoadMetadataIndex(uint64_t shardID, tsdb::Index* index) {
  const auto start = clock_->Now();
  if (index != index_.get()) {
    // The owner's index, which outlives the engine; not owned here.
    index_ = std::shared_ptr<tsdb::Index>(std::shared_ptr<tsdb::Index>(), index);
  }
  std::shared_ptr<tsdb::MeasurementFieldSet> fields;
  {
    std::shared_lock lock(mu_);
    fields = fieldset_;
  }
  // A disk index keeps its series, and a field set read from "fields.idx"
  // its fields: nothing to rebuild.
  if (index_->Type() != tsdb::InmemIndexName && !fields->IsEmpty()) return Error();

  std::vector<std::string> keys;
  std::vector<vornql::DataType> types;
  keys.reserve(metadataBatchSize);
  types.reserve(metadataBatchSize);
  auto handOn = [&]() -> Error {
    if (keys.empty()) return Error();
    Error err = addToIndexFromKey(keys, types);
    keys.clear();
    types.clear();
    return err;
  };
  auto add = [&](std::string_view key, vornql::DataType typ) -> Error {
    keys.emplace_back(key);
    types.push_back(typ);
    return keys.size() == metadataBatchSize ? handOn() : Error();
  };

  VORN_RETURN_IF_ERROR(FileStore->WalkKeys("", [&](std::string_view key, uint8_t block) -> Error {
    const vornql::DataType typ = blockFieldType(block);
    if (typ == vornql::DataType::Unknown) return Errorf("unknown block type: {}", block);
    return add(key, typ);
  }));
  VORN_RETURN_IF_ERROR(handOn());

  VORN_RETURN_IF_ERROR(Cache->ApplyEntryFn([&](std::string_view key, entry& e) -> Error {
    Result<vornql::DataType> typ = e.VornQLType();
    if (!typ) {
      logger_.Info("Error getting the data type of values for key",
                   {logger::String("key", key), logger::Err(typ.error())});
      return add(key, vornql::DataType::Unknown);
    }
    return add(key, *typ);
  }));
  VORN_RETURN_IF_ERROR(handOn());

  VORN_RETURN_IF_ERROR(fields->Save());
  traceLogger_.Info("Meta data index for shard loaded",
                    {logger::Uint64("id", shardID), logger::Duration("duration", clock_->Now() - start)});
  return Error();
}

Error Engine::addToIndexFromKey(std::vector<std::string>& keys, const std::vector<vornql::DataType>& fieldTypes) {
  std::shared_ptr<tsdb::MeasurementFieldSet> fields;
  {
    std::shared_lock lock(mu_);
    fields = fieldset_;
  }
  std::vector<std::string> names(keys.size());
  std::vector<models::Tags> tags(keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    auto [series, field] = SeriesAndFieldFromCompositeKey(keys[i]);
    const std::string fieldName(field);
    keys[i].resize(series.size());  // from here on the series key
    auto [name, t] = models::ParseKey(keys[i]);
    VORN_RETURN_IF_ERROR(fields->CreateFieldsIfNotExists(name)->CreateFieldIfNotExists(fieldName, fieldTypes[i]));
    names[i] = std::move(name);
    tags[i] = std::move(t);
  }
  std::vector<std::string_view> keyViews(keys.begin(), keys.end());
  std::vector<std::string_view> nameViews(names.begin(), names.end());
  if (index_->Type() == tsdb::InmemIndexName) return index_->InitializeSeries(keyViews, nameViews, tags);
  return index_->CreateSeriesListIfNotExists(keyViews, nameViews, tags);
}

}  // namespace vorn::tsm1

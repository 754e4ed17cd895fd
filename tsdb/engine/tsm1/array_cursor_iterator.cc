/*
 * Turns a request for one field of one series into a typed cursor aimed at it. Next looks the
 * field up in the engine's field set and lets its type pick the cursor template; buildArrayCursor
 * then makes the series key, takes the cache's values for it and pairs them with a key cursor over
 * the files. Key buffer and cursors are reused from request to request.
 */
#include "tsdb/engine/tsm1/array_cursor_iterator.h"

#include "models/points.h"
#include "pkg/errors/panic.h"
#include "pkg/format/type_name.h"
#include "pkg/metrics/metrics.h"
#include "tsdb/engine/tsm1/engine.h"
#include "tsdb/engine/tsm1/file_format.h"
#include "tsdb/engine/tsm1/metrics.h"

namespace vorn::tsm1 {

Result<std::unique_ptr<cursors::CursorIterator>> Engine::CreateCursorIterator(const context::Context&) {
  return std::make_unique<arrayCursorIterator>(this);
}

std::string_view arrayCursorIterator::seriesFieldKeyBytes(std::string_view name, const models::Tags& tags,
                                                          std::string_view field) {
  key_.clear();
  key_ = models::AppendMakeKey(std::move(key_), name, tags);
  key_.append(keyFieldSeparator).append(field);
  return key_;
}

template <typename T>
cursors::Cursor* arrayCursorIterator::buildArrayCursor(const context::Context& ctx, const cursors::CursorRequest& req) {
  const std::string_view key = seriesFieldKeyBytes(req.Name, req.Tags, req.Field);
  Values cacheValues = e_->Cache->Values(key);
  // A descending read starts at the late end: for 10..30 it seeks 30 and ends at 10.
  const int64_t seek = req.Ascending ? req.StartTime : req.EndTime;
  const int64_t end = req.Ascending ? req.EndTime : req.StartTime;
  auto aim = [&]<bool Ascending>(slots<Ascending>& in) -> cursors::Cursor* {
    // Lookup by type works because each value type occurs once in the tuple.
    auto& slot = std::get<std::unique_ptr<arrayCursor<T, Ascending>>>(in);
    if (slot == nullptr) slot = std::make_unique<arrayCursor<T, Ascending>>();
    // Moving cacheValues out is sound because only one of the two aim calls below runs.
    slot->reset(seek, end, std::move(cacheValues), e_->FileStore->KeyCursor(ctx, key, seek, Ascending));
    return slot.get();
  };
  return req.Ascending ? aim(asc_) : aim(desc_);
}

Result<cursors::Cursor*> arrayCursorIterator::Next(const context::Context& ctx, const cursors::CursorRequest& req) {
  std::shared_ptr<tsdb::MeasurementFields> mf = e_->MeasurementFieldSet()->Fields(req.Name);
  if (mf == nullptr) return nullptr;
  std::shared_ptr<const tsdb::Field> f = mf->Field(req.Field);
  if (f == nullptr) return nullptr;
  // Counted only once the field is known, so requests answered with null leave the counter alone.
  if (metrics::Group* g = metrics::GroupFromContext(ctx)) g->GetCounter(numberOfRefCursorsCounter).Add(1);

  switch (f->Type) {
    case vornql::DataType::Float: return buildArrayCursor<double>(ctx, req);
    case vornql::DataType::Integer: return buildArrayCursor<int64_t>(ctx, req);
    case vornql::DataType::String: return buildArrayCursor<std::string>(ctx, req);
    case vornql::DataType::Boolean: return buildArrayCursor<bool>(ctx, req);
    case vornql::DataType::Unsigned: return buildArrayCursor<uint64_t>(ctx, req);
    default: Panic("unreachable: " + format::TypeName(typeid(f->Type)));
  }
}

}  // namespace vorn::tsm1

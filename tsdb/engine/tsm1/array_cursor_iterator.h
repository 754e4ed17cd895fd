// The engine's batch read: an iterator that answers each cursor request
// (one field of one series, a direction and a time range) with a typed
// array cursor, reusing one cursor per value type and direction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "models/tags.h"
#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "tsdb/cursors/cursor.h"
#include "tsdb/engine/tsm1/array_cursor.h"

namespace vorn::tsm1 {

class Engine;

// The cursors it hands out stay its own: each is valid until the next
// Next, which may re-aim the same cursor (and refills the key buffer that
// the previous read's key cursor was made from). A reader reads a cursor,
// closes it, then asks for the next. The engine must outlive the iterator;
// the iterator belongs to one reader at a time.
class arrayCursorIterator final : public cursors::CursorIterator {
 public:
  explicit arrayCursorIterator(Engine* e) : e_(e) {}
  arrayCursorIterator(const arrayCursorIterator&) = delete;
  arrayCursorIterator& operator=(const arrayCursorIterator&) = delete;

  // The cursor of the request's field, or null (and no failure) when the
  // engine's field set lacks the measurement or the field. Counts the
  // cursor in the context's metrics group ("cursors_ref"). Never fails.
  Result<cursors::Cursor*> Next(const context::Context& ctx, const cursors::CursorRequest& req) override;
  // Always zero.
  cursors::CursorStats Stats() override { return {}; }

  // The TSM key of name, tags and field in the iterator's key buffer:
  // valid until the next call.
  std::string_view seriesFieldKeyBytes(std::string_view name, const models::Tags& tags, std::string_view field);

 private:
  // The iterator's cursor of type T in the request's direction, made on
  // first use and re-aimed at the request's series field.
  template <typename T>
  cursors::Cursor* buildArrayCursor(const context::Context& ctx, const cursors::CursorRequest& req);

  template <bool Ascending>
  using slots = std::tuple<std::unique_ptr<arrayCursor<double, Ascending>>, std::unique_ptr<arrayCursor<int64_t, Ascending>>,
                           std::unique_ptr<arrayCursor<uint64_t, Ascending>>, std::unique_ptr<arrayCursor<bool, Ascending>>,
                           std::unique_ptr<arrayCursor<std::string, Ascending>>>;

  Engine* e_;
  std::string key_;
  slots<true> asc_;
  slots<false> desc_;
};

}  // namespace vorn::tsm1

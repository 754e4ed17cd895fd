// Cursors over one field of one series that merge the shard's cache with
// its TSM files, one value per read, and a wrapper that adds a push-back, a
// look-ahead and reads by timestamp.
//
// A value cursor reads from a seek time, ascending (oldest first) or
// descending (newest first). Its cache side is a private copy of the key's
// cache values, sorted by time with one value per timestamp; its file side
// is the key cursor, read in batches whose list is handed back to it as the
// decode buffer of the next batch. Where both sides hold a timestamp the
// cache's value is read and the file's skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/cursor.h"
#include "vornql/value.h"
#include "tsdb/engine/tsm1/key_cursor.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {

// The value cursor of type T in one direction. It owns the key cursor,
// which keeps the TSM files it reads referenced until close.
template <typename T, bool Ascending>
class valueCursor final : public typedCursor<T> {
 public:
  using element = typename cursorKind<T>::value;

  // Positioned at the first value at or after seek (ascending) or the last
  // one at or before it (descending). The key cursor, which may be null for
  // a key without files, must be positioned at seek in the same direction.
  valueCursor(int64_t seek, Values cacheValues, std::unique_ptr<KeyCursor> keyCursor);
  valueCursor(const valueCursor&) = delete;
  valueCursor& operator=(const valueCursor&) = delete;

  std::pair<int64_t, T> nextTyped() override;
  std::pair<int64_t, vornql::Value> next() override;
  Error close() override;
  Error err() const override { return err_; }

 private:
  // The pair at a side's position, (EOF_, none) outside its list.
  std::pair<int64_t, element*> peekCache();
  std::pair<int64_t, element*> peekTSM();
  void nextCache();
  void nextTSM();
  // The key cursor's next batch into tsm_.values; a failure is kept and
  // leaves the batch empty, which ends the file side.
  void readTSM();

  struct {
    Values values;
    int pos = 0;
  } cache_;
  struct {
    std::vector<element> values;
    int pos = 0;
    std::unique_ptr<KeyCursor> keyCursor;
  } tsm_;
  Error err_;
  bool closed_ = false;
};

using floatAscendingCursor = valueCursor<double, true>;
using floatDescendingCursor = valueCursor<double, false>;
using integerAscendingCursor = valueCursor<int64_t, true>;
using integerDescendingCursor = valueCursor<int64_t, false>;
using unsignedAscendingCursor = valueCursor<uint64_t, true>;
using unsignedDescendingCursor = valueCursor<uint64_t, false>;
using stringAscendingCursor = valueCursor<std::string, true>;
using stringDescendingCursor = valueCursor<std::string, false>;
using booleanAscendingCursor = valueCursor<bool, true>;
using booleanDescendingCursor = valueCursor<bool, false>;

// The value cursor of type T in the direction; see valueCursor.
template <typename T>
std::unique_ptr<typedCursor<T>> newValueCursor(int64_t seek, bool ascending, Values cacheValues,
                                               std::unique_ptr<KeyCursor> keyCursor);

inline constexpr auto* newFloatCursor = &newValueCursor<double>;
inline constexpr auto* newIntegerCursor = &newValueCursor<int64_t>;
inline constexpr auto* newUnsignedCursor = &newValueCursor<uint64_t>;
inline constexpr auto* newStringCursor = &newValueCursor<std::string>;
inline constexpr auto* newBooleanCursor = &newValueCursor<bool>;

// A cursor with one pushed-back pair, over a cursor that it owns. The
// wrapped cursor reads in the given direction and must be one of the five
// typed cursors: any other stops the program.
class bufCursor final : public cursorAt {
 public:
  bufCursor(std::unique_ptr<cursor> cur, bool ascending);
  bufCursor(const bufCursor&) = delete;
  bufCursor& operator=(const bufCursor&) = delete;

  // The pushed-back pair if there is one, else the wrapped cursor's next;
  // (EOF_, none) once closed.
  std::pair<int64_t, vornql::Value> next();
  // Pushes a pair back, replacing one pushed back before.
  void unread(int64_t key, vornql::Value value);

  std::pair<int64_t, vornql::Value> peek() override;
  // Reads up to seek: values before it in read order are dropped, the value
  // at seek is returned, a later value is pushed back; without a value at
  // seek, a null of the wrapped cursor's kind.
  vornql::Value nextAt(int64_t seek) override;
  // Closes the wrapped cursor and returns its result; a second close
  // succeeds.
  Error close() override;
  // The wrapped cursor's; none once closed.
  Error err() const override { return cur_ ? cur_->err() : Error(); }

 private:
  std::unique_ptr<cursor> cur_;
  struct {
    int64_t key = 0;
    vornql::Value value;
    bool filled = false;
  } buf_;
  bool ascending_;
  vornql::DataType nullType_;
};

std::unique_ptr<bufCursor> newBufCursor(std::unique_ptr<cursor> cur, bool ascending);

}  // namespace vorn::tsm1

/*
 * Merges a key's cache values with the batches of its key cursor into one stream of time and value
 * pairs. Construction loads the first batch and sets both positions from the seek time; each read
 * then peeks at both sides, takes the pair that comes first in read order and advances the side it
 * came from, or both sides on equal times. A spent batch is replaced by the next one, and a failed
 * read ends the file side while the cache side goes on. bufCursor holds at most one pair in front
 * of such a cursor, so peek and nextAt can look ahead without losing it.
 */
#include "tsdb/engine/tsm1/value_cursor.h"

#include <fmt/format.h>

#include "pkg/errors/panic.h"
#include "tsdb/cursor.h"

namespace vorn::tsm1 {

void unreachableValue(const Value& v) { Panic(fmt::format("unreachable: {}", v.TypeName())); }

template <typename T, bool Ascending>
valueCursor<T, Ascending>::valueCursor(int64_t seek, Values cacheValues, std::unique_ptr<KeyCursor> keyCursor) {
  // Positions are signed, since a descending walk ends at -1. With times 10, 20, 30 and seek 15,
  // the start is index 1 ascending and index 0 descending.
  cache_.values = std::move(cacheValues);
  cache_.pos = seekPosition<Ascending>(int(cache_.values.size()), seek,
                                       [this](int i) { return cache_.values[size_t(i)].UnixNano(); });
  tsm_.keyCursor = std::move(keyCursor);
  // The batch must be loaded before its position can be searched. No Next() comes first, because
  // the key cursor already stands at the seek time.
  readTSM();
  tsm_.pos = seekPosition<Ascending>(int(tsm_.values.size()), seek,
                                     [this](int i) { return tsm_.values[size_t(i)].unixnano; });
}

template <typename T, bool Ascending>
void valueCursor<T, Ascending>::readTSM() {
  // Once err_ is set no further block is read, so the first failure is the one that err() and
  // close() report.
  if (!tsm_.keyCursor || err_) {
    tsm_.values.clear();
    return;
  }
  auto got = (tsm_.keyCursor.get()->*cursorKind<T>::readBlock)(&tsm_.values);
  if (!got) {
    err_ = got.error();
    tsm_.values.clear();
    return;
  }
  tsm_.values = std::move(*got);
}

template <typename T, bool Ascending>
std::pair<int64_t, typename valueCursor<T, Ascending>::element*> valueCursor<T, Ascending>::peekCache() {
  if (cache_.pos < 0 || cache_.pos >= int(cache_.values.size())) return {tsdb::EOF_, nullptr};
  element& e = cacheElement<T>(cache_.values[size_t(cache_.pos)]);
  return {e.unixnano, &e};
}

template <typename T, bool Ascending>
std::pair<int64_t, typename valueCursor<T, Ascending>::element*> valueCursor<T, Ascending>::peekTSM() {
  if (tsm_.pos < 0 || tsm_.pos >= int(tsm_.values.size())) return {tsdb::EOF_, nullptr};
  element& e = tsm_.values[size_t(tsm_.pos)];
  return {e.unixnano, &e};
}

template <typename T, bool Ascending>
void valueCursor<T, Ascending>::nextCache() {
  // The position stops one step outside the list, at size() or at -1, where peekCache reports the
  // end.
  if constexpr (Ascending) {
    if (cache_.pos < int(cache_.values.size())) ++cache_.pos;
  } else {
    if (cache_.pos >= 0) --cache_.pos;
  }
}

template <typename T, bool Ascending>
void valueCursor<T, Ascending>::nextTSM() {
  if constexpr (Ascending) {
    if (++tsm_.pos < int(tsm_.values.size())) return;
    // Next() has to precede readTSM, which reads the block the key cursor stands on. If the new
    // batch is empty, the position stays outside the list and peekTSM reports the end.
    if (tsm_.keyCursor) tsm_.keyCursor->Next();
    readTSM();
    if (!tsm_.values.empty()) tsm_.pos = 0;
  } else {
    if (--tsm_.pos >= 0) return;
    if (tsm_.keyCursor) tsm_.keyCursor->Next();
    readTSM();
    // Batches are sorted oldest first in both directions, so a descending read enters each one at
    // its last element.
    if (!tsm_.values.empty()) tsm_.pos = int(tsm_.values.size()) - 1;
  }
}

template <typename T, bool Ascending>
std::pair<int64_t, T> valueCursor<T, Ascending>::nextTyped() {
  auto [ck, cv] = peekCache();
  auto [tk, tv] = peekTSM();
  if (ck == tsdb::EOF_ && tk == tsdb::EOF_) return {tsdb::EOF_, T{}};
  // Each element is read once, as positions only move on: the winner's
  // value can be moved out before its side advances.
  if (ck == tk) {
    // The cache wins a tie and both sides advance, or the file's value would come out as a second
    // pair with the same time. The move must precede nextTSM and nextCache, as cv and tv point
    // into the lists and a refill replaces the batch.
    T v = std::move(cv->value);
    nextCache();
    nextTSM();
    return {ck, std::move(v)};
  }
  // EOF_ is a plain int64_t, so this comparison means nothing when one side has ended; the tests
  // against EOF_ below decide those cases. Ascending with cache 10, 30 and file 20, the reads give
  // 10 (cache), 20 (file), then 30 since tk is EOF_.
  const bool cacheFirst = Ascending ? ck < tk : ck > tk;
  if (ck != tsdb::EOF_ && (cacheFirst || tk == tsdb::EOF_)) {
    T v = std::move(cv->value);
    nextCache();
    return {ck, std::move(v)};
  }
  T v = std::move(tv->value);
  nextTSM();
  return {tk, std::move(v)};
}

template <typename T, bool Ascending>
std::pair<int64_t, vornql::Value> valueCursor<T, Ascending>::next() {
  auto [t, v] = nextTyped();
  return {t, cursorKind<T>::dynamic(std::move(v))};
}

template <typename T, bool Ascending>
Error valueCursor<T, Ascending>::close() {
  if (closed_) return Error();
  closed_ = true;
  if (tsm_.keyCursor) {
    tsm_.keyCursor->Close();
    tsm_.keyCursor.reset();
  }
  // With both lists empty every position is out of range, so reads after close return the end
  // pair.
  cache_.values = Values();
  tsm_.values = std::vector<element>();
  return err_;
}

template <typename T>
std::unique_ptr<typedCursor<T>> newValueCursor(int64_t seek, bool ascending, Values cacheValues,
                                               std::unique_ptr<KeyCursor> keyCursor) {
  if (ascending) return std::make_unique<valueCursor<T, true>>(seek, std::move(cacheValues), std::move(keyCursor));
  return std::make_unique<valueCursor<T, false>>(seek, std::move(cacheValues), std::move(keyCursor));
}

// The templates are defined in this source file, so each value type needs its instantiations here
// for other sources to link.
#define VORN_VALUE_CURSOR(T)                                                                          \
  template class valueCursor<T, true>;                                                               \
  template class valueCursor<T, false>;                                                              \
  template std::unique_ptr<typedCursor<T>> newValueCursor<T>(int64_t, bool, Values, std::unique_ptr<KeyCursor>);
VORN_VALUE_CURSOR(double)
VORN_VALUE_CURSOR(int64_t)
VORN_VALUE_CURSOR(uint64_t)
VORN_VALUE_CURSOR(std::string)
VORN_VALUE_CURSOR(bool)
#undef VORN_VALUE_CURSOR

// ---- bufCursor ---------------------------------------------------------------------

namespace {

// The kind of the typed contract that cur offers, tested float first.
vornql::DataType typedKind(cursor* cur) {
  if (dynamic_cast<floatCursor*>(cur) != nullptr) return vornql::DataType::Float;
  if (dynamic_cast<integerCursor*>(cur) != nullptr) return vornql::DataType::Integer;
  if (dynamic_cast<unsignedCursor*>(cur) != nullptr) return vornql::DataType::Unsigned;
  if (dynamic_cast<stringCursor*>(cur) != nullptr) return vornql::DataType::String;
  if (dynamic_cast<booleanCursor*>(cur) != nullptr) return vornql::DataType::Boolean;
  Panic("unreachable");
}

}  // namespace

// cur_ is declared before nullType_ and so is initialized first; typedKind must use cur_, as the
// parameter has been moved from. A null cursor fails every cast and panics.
bufCursor::bufCursor(std::unique_ptr<cursor> cur, bool ascending)
    : cur_(std::move(cur)), ascending_(ascending), nullType_(typedKind(cur_.get())) {}

std::unique_ptr<bufCursor> newBufCursor(std::unique_ptr<cursor> cur, bool ascending) {
  return std::make_unique<bufCursor>(std::move(cur), ascending);
}

std::pair<int64_t, vornql::Value> bufCursor::next() {
  if (buf_.filled) {
    buf_.filled = false;
    return {buf_.key, std::move(buf_.value)};
  }
  if (!cur_) return {tsdb::EOF_, vornql::Value()};
  return cur_->next();
}

void bufCursor::unread(int64_t key, vornql::Value value) {
  buf_.key = key;
  buf_.value = std::move(value);
  buf_.filled = true;
}

std::pair<int64_t, vornql::Value> bufCursor::peek() {
  auto [k, v] = next();
  // Pushes back a copy, since the pair is also returned. At the end this stores the end pair,
  // which the next read hands out.
  unread(k, v);
  return {k, std::move(v)};
}

vornql::Value bufCursor::nextAt(int64_t seek) {
  for (;;) {
    auto [k, v] = next();
    if (k == tsdb::EOF_) break;
    // The explicit move avoids a copy: v is a structured binding, which a return statement does
    // not move by itself.
    if (k == seek) return std::move(v);
    // Ascending over 10, 20, 30, nextAt(25) drops 10 and 20, then pushes 30 back and returns null,
    // so a later nextAt(30) still finds it. Seeks must therefore follow the read order.
    if (ascending_ ? k < seek : k > seek) continue;
    unread(k, std::move(v));
    break;
  }
  return vornql::Value::Null(nullType_);
}

Error bufCursor::close() {
  if (!cur_) return Error();
  Error err = cur_->close();
  cur_.reset();
  return err;
}

}  // namespace vorn::tsm1

#include "tsdb/engine/tsm1/array_cursor.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace vorn::tsm1 {

namespace {

constexpr int kBatch = cursors::DefaultMaxPointsPerBlock;

}  // namespace

template <typename T, bool Ascending>
arrayCursor<T, Ascending>::arrayCursor() {
  tsm_.buf = array(size_t(kBatch));
  res_ = array(size_t(kBatch));
}

template <typename T, bool Ascending>
void arrayCursor<T, Ascending>::reset(int64_t seek, int64_t end, Values cacheValues,
                                      std::unique_ptr<KeyCursor> keyCursor) {
  if (tsm_.keyCursor) tsm_.keyCursor->Close();
  err_ = Error();
  end_ = end;
  cache_.values = std::move(cacheValues);
  cache_.pos = seekPosition<Ascending>(int(cache_.values.size()), seek,
                                       [this](int i) { return cache_.values[size_t(i)].UnixNano(); });
  tsm_.keyCursor = std::move(keyCursor);
  readTSM();
  tsm_.pos = seekPosition<Ascending>(tsm_.buf.Len(), seek, [this](int i) { return tsm_.buf.Timestamps[size_t(i)]; });
}

template <typename T, bool Ascending>
void arrayCursor<T, Ascending>::readTSM() {
  if (tsm_.keyCursor && !err_) {
    auto got = (tsm_.keyCursor.get()->*cursorKind<T>::readArrayBlock)(&tsm_.buf);
    if (got) return;
    err_ = got.error();
  }
  tsm_.buf.Timestamps.clear();
  tsm_.buf.Values.clear();
}

template <typename T, bool Ascending>
void arrayCursor<T, Ascending>::nextTSM() {
  if (tsm_.keyCursor) tsm_.keyCursor->Next();
  readTSM();
  tsm_.pos = batchStart(tsm_.buf.Len());
}

template <typename T, bool Ascending>
typename arrayCursor<T, Ascending>::array* arrayCursor<T, Ascending>::Next() {
  res_.Timestamps.resize(size_t(kBatch));
  res_.Values.resize(size_t(kBatch));
  // Plain positions and pointers, held in registers: nothing the loops
  // store can change them.
  int64_t* const ts = res_.Timestamps.data();
  const auto vs = res_.Values.begin();
  int pos = 0;
  Value* const cache = cache_.values.data();
  const int clen = int(cache_.values.size());
  int cp = cache_.pos;
  // The current file batch and the position in it, taken again after
  // every nextTSM.
  const int64_t* bts = nullptr;
  decltype(tsm_.buf.Values.begin()) bvs;
  int blen = 0;
  int tp = 0;
  auto takeBatch = [&] {
    bts = tsm_.buf.Timestamps.data();
    bvs = tsm_.buf.Values.begin();
    blen = tsm_.buf.Len();
    tp = tsm_.pos;
  };
  auto nextBatch = [&] {
    nextTSM();
    takeBatch();
  };
  takeBatch();
  // Every element is placed once, as positions only move on, so values
  // are moved rather than copied.
  auto placeCache = [&](typename cursorKind<T>::value& v) {
    ts[pos] = v.unixnano;
    vs[pos] = std::move(v.value);
    ++pos;
  };
  auto placeTSM = [&](int i) {
    ts[pos] = bts[i];
    vs[pos] = std::move(bvs[i]);
    ++pos;
  };
  // Places the k file values from tp down, in that order.
  auto placeTSMDown = [&](int k) {
    for (int i = 0; i < k; ++i) ts[pos + i] = bts[tp - i];
    for (int i = 0; i < k; ++i) vs[pos + i] = std::move(bvs[tp - i]);
    pos += k;
    tp -= k;
  };

  // The merge takes the file values that come before the next cache value
  // as one run, then the cache value, which also stands for a file value of
  // the same time. A run goes kRun values at a time while the last of them
  // is still before the cache value (a copy of fixed length), then one by
  // one. The cache's values are read one by one far apart; their lines are
  // asked for ahead.
  constexpr int kRun = 8;
  constexpr int kCacheAhead = 16;
  // Values copied as bytes: numbers (the booleans are packed bits).
  constexpr bool kPlain = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;
  if constexpr (Ascending) {
    while (pos < kBatch && tp < blen && cp < clen) {
      if (cp + kCacheAhead < clen) __builtin_prefetch(&cache[cp + kCacheAhead]);
      auto& cv = cacheElement<T>(cache[cp]);
      const int64_t ck = cv.unixnano;
      const int last = tp + std::min(kBatch - pos, blen - tp);
      while (tp + kRun <= last && bts[tp + kRun - 1] < ck) {
        // The result and the batch are separate arrays: a copy that may
        // not overlap, of fixed length, is made in place (a copy that may
        // overlap is a call into the library for each run).
        std::memcpy(ts + pos, bts + tp, kRun * sizeof(int64_t));
        if constexpr (kPlain) {
          std::memcpy(&vs[pos], &bvs[tp], kRun * sizeof(T));
        } else {
          std::move(bvs + tp, bvs + tp + kRun, vs + pos);
        }
        tp += kRun;
        pos += kRun;
      }
      while (tp < last && bts[tp] < ck) placeTSM(tp++);
      // A run that ends before its room does at a file value at or after
      // the cache value, which goes next; there is room for it.
      if (tp < last) {
        if (bts[tp] == ck) ++tp;
        placeCache(cv);
        ++cp;
      }
      if (tp >= blen) nextBatch();
    }
    if (pos < kBatch) {
      // The rest of the current batch; later batches wait for the next
      // call.
      if (tp < blen) {
        const int k = std::min(kBatch - pos, blen - tp);
        std::copy_n(bts + tp, k, ts + pos);
        std::move(bvs + tp, bvs + tp + k, vs + pos);
        pos += k;
        tp += k;
        if (tp >= blen) nextBatch();
      }
      for (; cp < clen && pos < kBatch; ++cp) placeCache(cacheElement<T>(cache[cp]));
    }
    if (pos > 0 && ts[pos - 1] > end_) {
      --pos;
      while (pos > 0 && ts[pos - 1] > end_) --pos;
    }
  } else {
    while (pos < kBatch && tp >= 0 && cp >= 0) {
      if (cp >= kCacheAhead) __builtin_prefetch(&cache[cp - kCacheAhead]);
      auto& cv = cacheElement<T>(cache[cp]);
      const int64_t ck = cv.unixnano;
      const int last = tp - std::min(kBatch - pos, tp + 1);
      while (tp - kRun >= last && bts[tp - kRun + 1] > ck) placeTSMDown(kRun);
      while (tp > last && bts[tp] > ck) placeTSM(tp--);
      if (tp > last) {
        if (bts[tp] == ck) --tp;
        placeCache(cv);
        --cp;
      }
      if (tp < 0) nextBatch();
    }
    // The file side goes on across batches.
    while (pos < kBatch && tp >= 0) {
      placeTSMDown(std::min(kBatch - pos, tp + 1));
      if (tp < 0) nextBatch();
    }
    for (; pos < kBatch && cp >= 0; --cp) placeCache(cacheElement<T>(cache[cp]));
    if (pos > 0 && ts[pos - 1] < end_) {
      --pos;
      while (pos > 0 && ts[pos - 1] < end_) --pos;
    }
  }
  tsm_.pos = tp;
  cache_.pos = cp;
  res_.Timestamps.resize(size_t(pos));
  res_.Values.resize(size_t(pos));
  return &res_;
}

template <typename T, bool Ascending>
void arrayCursor<T, Ascending>::Close() {
  if (tsm_.keyCursor) {
    tsm_.keyCursor->Close();
    tsm_.keyCursor.reset();
  }
  cache_.values = Values();
  cache_.pos = batchStart(0);
  tsm_.buf.Timestamps.clear();
  tsm_.buf.Values.clear();
  tsm_.pos = batchStart(0);
}

template class arrayCursor<double, true>;
template class arrayCursor<double, false>;
template class arrayCursor<int64_t, true>;
template class arrayCursor<int64_t, false>;
template class arrayCursor<uint64_t, true>;
template class arrayCursor<uint64_t, false>;
template class arrayCursor<std::string, true>;
template class arrayCursor<std::string, false>;
template class arrayCursor<bool, true>;
template class arrayCursor<bool, false>;

}  // namespace vorn::tsm1

#include "tsdb/engine/tsm1/array_cursor.h"

#include <algorithm>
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
  std::vector<int64_t>& ts = res_.Timestamps;
  std::vector<T>& vs = res_.Values;
  ts.resize(size_t(kBatch));
  vs.resize(size_t(kBatch));
  int pos = 0;
  const int clen = int(cache_.values.size());
  auto cacheAt = [this](int i) -> typename cursorKind<T>::value& {
    return cacheElement<T>(cache_.values[size_t(i)]);
  };
  // Every element is placed once, as positions only move on, so values
  // are moved rather than copied.
  auto placeCache = [&](typename cursorKind<T>::value& v) {
    ts[size_t(pos)] = v.unixnano;
    vs[size_t(pos)] = std::move(v.value);
  };
  auto placeTSM = [&](int i) {
    ts[size_t(pos)] = tsm_.buf.Timestamps[size_t(i)];
    vs[size_t(pos)] = std::move(tsm_.buf.Values[size_t(i)]);
  };

  if constexpr (Ascending) {
    while (pos < kBatch && tsm_.pos < tsm_.buf.Len() && cache_.pos < clen) {
      auto& cv = cacheAt(cache_.pos);
      const int64_t tk = tsm_.buf.Timestamps[size_t(tsm_.pos)];
      if (cv.unixnano == tk) {
        placeCache(cv);
        ++cache_.pos;
        ++tsm_.pos;
      } else if (cv.unixnano < tk) {
        placeCache(cv);
        ++cache_.pos;
      } else {
        placeTSM(tsm_.pos);
        ++tsm_.pos;
      }
      ++pos;
      if (tsm_.pos >= tsm_.buf.Len()) nextTSM();
    }
    if (pos < kBatch) {
      // The rest of the current batch in two bulk moves; later batches wait
      // for the next call.
      if (tsm_.pos < tsm_.buf.Len()) {
        const int k = std::min(kBatch - pos, tsm_.buf.Len() - tsm_.pos);
        const auto from = size_t(tsm_.pos);
        std::copy_n(tsm_.buf.Timestamps.begin() + long(from), k, ts.begin() + pos);
        std::move(tsm_.buf.Values.begin() + long(from), tsm_.buf.Values.begin() + long(from) + k, vs.begin() + pos);
        pos += k;
        tsm_.pos += k;
        if (tsm_.pos >= tsm_.buf.Len()) nextTSM();
      }
      for (; cache_.pos < clen && pos < kBatch; ++cache_.pos, ++pos) placeCache(cacheAt(cache_.pos));
    }
    if (pos > 0 && ts[size_t(pos - 1)] > end_) {
      --pos;
      while (pos > 0 && ts[size_t(pos - 1)] > end_) --pos;
    }
  } else {
    while (pos < kBatch && tsm_.pos >= 0 && cache_.pos >= 0) {
      auto& cv = cacheAt(cache_.pos);
      const int64_t tk = tsm_.buf.Timestamps[size_t(tsm_.pos)];
      if (cv.unixnano == tk) {
        placeCache(cv);
        --cache_.pos;
        --tsm_.pos;
      } else if (cv.unixnano > tk) {
        placeCache(cv);
        --cache_.pos;
      } else {
        placeTSM(tsm_.pos);
        --tsm_.pos;
      }
      ++pos;
      if (tsm_.pos < 0) nextTSM();
    }
    if (pos < kBatch) {
      // The file side goes on across batches.
      while (pos < kBatch && tsm_.pos >= 0) {
        placeTSM(tsm_.pos);
        ++pos;
        if (--tsm_.pos < 0) nextTSM();
      }
      for (; pos < kBatch && cache_.pos >= 0; --cache_.pos, ++pos) placeCache(cacheAt(cache_.pos));
    }
    if (pos > 0 && ts[size_t(pos - 1)] < end_) {
      --pos;
      while (pos > 0 && ts[size_t(pos - 1)] < end_) --pos;
    }
  }
  ts.resize(size_t(pos));
  vs.resize(size_t(pos));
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

#include "tsdb/engine/tsm1/tsm_key_iterator.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tsdb/cursors/arrays.h"
#include "tsdb/engine/tsm1/array_encoding.h"
#include "tsdb/engine/tsm1/encoding.h"

namespace vorn::tsm1 {
namespace {

// One block of one key, as read from an input file or as cut by a chunking
// step. Blocks read from a file view the reader's mapping; cut blocks own
// their bytes.
struct block {
  std::string key;
  int64_t minTime = 0;
  int64_t maxTime = 0;
  uint8_t typ = 0;
  std::span<const uint8_t> b;
  std::vector<uint8_t> owned;
  std::vector<TimeRange> tombstones;
  // The span of time already consumed from this block.
  int64_t readMin = std::numeric_limits<int64_t>::max();
  int64_t readMax = std::numeric_limits<int64_t>::min();

  bool overlapsTimeRange(int64_t min, int64_t max) const { return minTime <= max && maxTime >= min; }
  bool read() const { return readMin <= minTime && readMax >= maxTime; }
  bool partiallyRead() const {
    if (readMin == std::numeric_limits<int64_t>::max() && readMax == std::numeric_limits<int64_t>::min()) {
      return false;
    }
    return readMin != minTime || readMax != maxTime;
  }
  // True when the consumed span grew.
  bool markRead(int64_t min, int64_t max) {
    bool grew = false;
    if (min < readMin) readMin = min, grew = true;
    if (max > readMax) readMax = max, grew = true;
    return grew;
  }
  // Blocks of one key sort by time; blocks that overlap compare as equal.
  friend bool operator<(const block& a, const block& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.minTime < b.minTime && a.maxTime < b.minTime;
  }
};

// The block codec of one array type.
template <typename A>
struct arrayCodec {
  std::string_view word;
  Error (*decode)(std::span<const uint8_t>, A*);
  Result<std::vector<uint8_t>> (*encode)(A&, std::vector<uint8_t>);
};
constexpr arrayCodec<cursors::FloatArray> kFloatCodec{"float", DecodeFloatArrayBlock, EncodeFloatArrayBlock};
constexpr arrayCodec<cursors::IntegerArray> kIntegerCodec{"integer", DecodeIntegerArrayBlock,
                                                          EncodeIntegerArrayBlock};
constexpr arrayCodec<cursors::BooleanArray> kBooleanCodec{"boolean", DecodeBooleanArrayBlock,
                                                          EncodeBooleanArrayBlock};
constexpr arrayCodec<cursors::StringArray> kStringCodec{"string", DecodeStringArrayBlock, EncodeStringArrayBlock};
constexpr arrayCodec<cursors::UnsignedArray> kUnsignedCodec{"unsigned", DecodeUnsignedArrayBlock,
                                                            EncodeUnsignedArrayBlock};

class tsmBatchKeyIterator final : public KeyIterator {
 public:
  tsmBatchKeyIterator(int size, bool fast, Interrupt interrupt, std::vector<std::string> tsmFiles,
                      std::vector<TSMReader*> readers)
      : readers_(std::move(readers)),
        tsmFiles_(std::move(tsmFiles)),
        size_(std::max(size, 1)),
        fast_(fast),
        interrupt_(std::move(interrupt)) {
    tsmFiles_.resize(readers_.size());
    for (TSMReader* r : readers_) iterators_.push_back(std::make_unique<BlockIterator>(r));
    buf_.resize(readers_.size());
    errReported_.assign(readers_.size(), false);
  }
  tsmBatchKeyIterator(const tsmBatchKeyIterator&) = delete;
  tsmBatchKeyIterator& operator=(const tsmBatchKeyIterator&) = delete;

  Error Close() override {
    iterators_.clear();
    for (TSMReader* r : readers_) {
      if (Error err = r->Close()) return err;
    }
    return Error();
  }

  Error Err() override { return errs_.AsError(); }

  // The mean index size of one input, summed in 64 bits.
  int64_t EstimatedIndexSize() override {
    if (readers_.empty()) return 0;
    uint64_t sum = 0;
    for (TSMReader* r : readers_) sum += r->IndexSize();
    return int64_t(sum / readers_.size());
  }

  bool Next() override {
    while (true) {
      if (!merged_.empty()) {
        merged_.pop_front();
        if (!merged_.empty()) return true;
      }
      if (hasPending()) {
        merge();
        if (!merged_.empty() || hasPending()) return true;
      }
      if (!blocks_.empty()) {
        merge();
        if (!merged_.empty() || hasPending()) return true;
      }
      fill();
      // The smallest head key; an empty key (a block that could not be
      // read) gives way to any other.
      int chosen = -1;
      for (size_t i = 0; i < buf_.size(); ++i) {
        if (buf_[i].empty()) continue;
        const block& h = buf_[i].front();
        if (chosen < 0 || h.key < key_ || key_.empty()) {
          chosen = int(i);
          key_ = h.key;
          typ_ = h.typ;
        }
      }
      for (auto& b : buf_) {
        if (b.empty() || b.front().key != key_) continue;
        for (auto& blk : b) blocks_.push_back(std::move(blk));
        b.clear();
      }
      if (blocks_.empty()) return false;
      merge();
      if (!merged_.empty()) return true;
    }
  }

  KeyBlock Read() override {
    if (interrupt_ && interrupt_->Fired()) return KeyBlock{{}, 0, 0, {}, errCompactionAborted};
    if (merged_.empty()) return KeyBlock{{}, 0, 0, {}, Err()};
    const block& b = merged_.front();
    return KeyBlock{b.key, b.minTime, b.maxTime, b.b, Err()};
  }

 private:
  // Loads, for every reader whose buffer is empty, all blocks of its next
  // key.
  void fill() {
    for (size_t i = 0; i < iterators_.size(); ++i) {
      if (!buf_[i].empty()) continue;
      currentTsm_ = i;
      BlockIterator& it = *iterators_[i];
      if (it.Next()) {
        readInto(i, it);
        const std::string key = buf_[i].back().key;
        while (it.PeekNext() == key && it.Next()) readInto(i, it);
      }
      // A failed iterator keeps its error; it is recorded once.
      if (Error err = it.Err(); err && !errReported_[i]) {
        errReported_[i] = true;
        errs_.push_back(errBlockRead(tsmFiles_[i], err));
      }
    }
  }

  void readInto(size_t i, BlockIterator& it) {
    block b;
    auto r = it.Read();
    if (!r) {
      errReported_[i] = true;
      errs_.push_back(errBlockRead(tsmFiles_[i], r.error()));
    } else {
      b.key = r->key;
      b.minTime = r->minTime;
      b.maxTime = r->maxTime;
      b.typ = r->type;
      b.b = r->block;
    }
    b.tombstones = readers_[i]->TombstoneRange(b.key);
    buf_[i].push_back(std::move(b));
  }

  bool hasPending() const {
    return mergedFloat_.Len() > 0 || mergedInteger_.Len() > 0 || mergedUnsigned_.Len() > 0 ||
           mergedBoolean_.Len() > 0 || mergedString_.Len() > 0;
  }

  void merge() {
    switch (typ_) {
      case BlockFloat64: mergeTyped(mergedFloat_, kFloatCodec); break;
      case BlockInteger: mergeTyped(mergedInteger_, kIntegerCodec); break;
      case BlockBoolean: mergeTyped(mergedBoolean_, kBooleanCodec); break;
      case BlockString: mergeTyped(mergedString_, kStringCodec); break;
      case BlockUnsigned: mergeTyped(mergedUnsigned_, kUnsignedCodec); break;
      default:
        // Blocks of an unknown kind cannot be merged; they are dropped so
        // that the next key can follow.
        errs_.push_back(errBlockRead(currentPath(), Errorf("unknown block type: {}", typ_)));
        blocks_.clear();
        return;
    }
    if (merged_.empty() && !hasPending() && !blocks_.empty()) {
      // Only blocks whose index times disagree with their content get
      // here; leaving them would repeat the same merge forever.
      errs_.push_back(errBlockRead(currentPath(), Errorf("unable to merge the blocks of key '{}'", key_)));
      blocks_.clear();
    }
  }

  template <typename A>
  void mergeTyped(A& pending, const arrayCodec<A>& codec) {
    if (blocks_.empty() && merged_.empty() && pending.Len() == 0) return;
    // Insertion sort: a block never moves ahead of one it overlaps, so
    // overlapping blocks keep their input order.
    for (size_t i = 1; i < blocks_.size(); ++i) {
      for (size_t j = i; j > 0 && blocks_[j] < blocks_[j - 1]; --j) std::swap(blocks_[j], blocks_[j - 1]);
    }
    bool dedup = pending.Len() > 0;
    if (!dedup && !blocks_.empty()) {
      dedup = !blocks_[0].tombstones.empty() || blocks_[0].partiallyRead();
      for (size_t i = 1; !dedup && i < blocks_.size(); ++i) {
        const block& b = blocks_[i];
        dedup = b.partiallyRead() || b.overlapsTimeRange(blocks_[i - 1].minTime, blocks_[i - 1].maxTime) ||
                !b.tombstones.empty();
      }
    }
    if (dedup) {
      combineDedup(pending, codec);
    } else {
      combineClean(pending, codec);
    }
    chunk(pending, codec);
  }

  // Decodes the blocks that overlap the earliest window of time, merges
  // their unconsumed points, until `size` points are pending.
  template <typename A>
  void combineDedup(A& pending, const arrayCodec<A>& codec) {
    while (pending.Len() < size_ && !blocks_.empty()) {
      size_t k = 0;
      while (k < blocks_.size() && blocks_[k].read()) ++k;
      blocks_.erase(blocks_.begin(), blocks_.begin() + ptrdiff_t(k));
      if (blocks_.empty()) break;
      bool progressed = k > 0;

      int64_t start = blocks_[0].minTime, end = blocks_[0].maxTime;
      for (const block& b : blocks_) {
        if (!b.overlapsTimeRange(start, end) || b.read()) continue;
        if (b.minTime < start) start = b.minTime;
        if (b.maxTime > start && b.maxTime < end) end = b.maxTime;
      }

      for (block& b : blocks_) {
        if (!b.overlapsTimeRange(start, end) || b.read()) continue;
        A v;
        if (Error err = codec.decode(b.b, &v)) {
          handleDecodeError(err, codec.word);
          b.markRead(b.minTime, b.maxTime);  // dropped, not retried
          progressed = true;
          continue;
        }
        if (v.Len() == 0) {
          b.markRead(b.minTime, b.maxTime);
          progressed = true;
          continue;
        }
        if (v.MaxTime() != b.maxTime) {
          if (end == b.maxTime) end = v.MaxTime();
          b.maxTime = v.MaxTime();
        }
        v.Exclude(b.readMin, b.readMax);
        v.Include(start, end);
        if (v.Len() > 0 && b.markRead(v.MinTime(), v.MaxTime())) progressed = true;
        for (const TimeRange& t : b.tombstones) v.Exclude(t.Min, t.Max);
        pending.Merge(std::move(v));
      }
      if (!progressed) break;
    }
  }

  // All blocks are clean and ordered without overlap: full blocks (and, in
  // fast mode, all blocks) pass through as stored; the rest is decoded.
  template <typename A>
  void combineClean(A& pending, const arrayCodec<A>& codec) {
    size_t i = 0;
    const size_t n = blocks_.size();
    for (; i < n; ++i) {
      block& b = blocks_[i];
      if (b.read()) continue;
      auto count = BlockCount(b.b);
      if (!count) {
        errs_.push_back(count.error());
        continue;
      }
      if (*count < size_t(size_)) break;
      merged_.push_back(std::move(b));
    }
    if (fast_) {
      for (; i < n; ++i) {
        if (!blocks_[i].read()) merged_.push_back(std::move(blocks_[i]));
      }
    }
    if (n - i == 1) {
      if (!blocks_[i].read()) merged_.push_back(std::move(blocks_[i]));
      ++i;
    }
    for (; i < n && pending.Len() < size_; ++i) {
      block& b = blocks_[i];
      if (b.read()) continue;
      A v;
      if (Error err = codec.decode(b.b, &v)) {
        handleDecodeError(err, codec.word);  // dropped, not retried
        continue;
      }
      if (v.Len() == 0) continue;
      if (v.MaxTime() != b.maxTime) b.maxTime = v.MaxTime();
      for (const TimeRange& t : b.tombstones) v.Exclude(t.Min, t.Max);
      b.markRead(b.minTime, b.maxTime);
      pending.Merge(std::move(v));
    }
    blocks_.erase(blocks_.begin(), blocks_.begin() + ptrdiff_t(i));
  }

  // Cuts one block from the pending points: `size` of them while more than
  // `size` are pending, else all.
  template <typename A>
  void chunk(A& pending, const arrayCodec<A>& codec) {
    if (pending.Len() == 0) return;
    A part;
    A* src = &pending;
    if (pending.Len() > size_) {
      const auto n = ptrdiff_t(size_);
      part.Timestamps.assign(pending.Timestamps.begin(), pending.Timestamps.begin() + n);
      part.Values.assign(std::make_move_iterator(pending.Values.begin()),
                         std::make_move_iterator(pending.Values.begin() + n));
      pending.Timestamps.erase(pending.Timestamps.begin(), pending.Timestamps.begin() + n);
      pending.Values.erase(pending.Values.begin(), pending.Values.begin() + n);
      src = &part;
    }
    const int64_t minTime = src->MinTime(), maxTime = src->MaxTime();
    auto bytes = codec.encode(*src, {});
    // Points that failed to encode are dropped with the error, so that the
    // next Next does not try them again.
    src->Timestamps.clear();
    src->Values.clear();
    if (!bytes) {
      handleEncodeError(bytes.error(), codec.word);
      return;
    }
    block out;
    out.key = key_;
    out.minTime = minTime;
    out.maxTime = maxTime;
    out.owned = std::move(*bytes);
    out.b = out.owned;
    merged_.push_back(std::move(out));
  }

  const std::string& currentPath() const {
    static const std::string none;
    return currentTsm_ < tsmFiles_.size() ? tsmFiles_[currentTsm_] : none;
  }

  void handleDecodeError(const Error& err, std::string_view word) {
    errs_.push_back(errBlockRead(
        currentPath(),
        Wrap(err, fmt::format("decode error: unable to decompress block type {} for key '{}': {}", word, key_, err))));
  }
  void handleEncodeError(const Error& err, std::string_view word) {
    errs_.push_back(errBlockRead(
        currentPath(),
        Wrap(err, fmt::format("encode error: unable to compress block type {} for key '{}': {}", word, key_, err))));
  }

  std::vector<TSMReader*> readers_;
  std::vector<std::string> tsmFiles_;
  std::vector<std::unique_ptr<BlockIterator>> iterators_;
  std::vector<std::vector<block>> buf_;
  std::vector<bool> errReported_;  // per reader: its iterator's error is recorded
  std::vector<block> blocks_;      // pending blocks of the current key
  std::string key_;
  uint8_t typ_ = 0;
  size_t currentTsm_ = SIZE_MAX;  // the input read last
  const int size_;
  const bool fast_;

  cursors::FloatArray mergedFloat_;
  cursors::IntegerArray mergedInteger_;
  cursors::UnsignedArray mergedUnsigned_;
  cursors::BooleanArray mergedBoolean_;
  cursors::StringArray mergedString_;

  std::deque<block> merged_;  // output blocks; the first is the current one
  TSMErrors errs_;
  const Interrupt interrupt_;
};

}  // namespace

std::unique_ptr<KeyIterator> NewTSMBatchKeyIterator(int size, bool fast, Interrupt interrupt,
                                                    std::vector<std::string> tsmFiles,
                                                    std::vector<TSMReader*> readers) {
  return std::make_unique<tsmBatchKeyIterator>(size, fast, std::move(interrupt), std::move(tsmFiles),
                                               std::move(readers));
}

}  // namespace vorn::tsm1

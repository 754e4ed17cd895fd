// Iterators and points for the tests of the query engine.
#pragma once

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/iterator.h"

namespace vorn::query::testing {

// Tags from key/value pairs.
inline Tags T(std::initializer_list<std::pair<const std::string, std::string>> kv) {
  return NewTags(Tags::Map(kv));
}

template <typename V>
Point<V> Pt(std::string_view name, Tags tags, int64_t time, V value) {
  Point<V> p;
  p.Name = name;
  p.Tags = std::move(tags);
  p.Time = time;
  p.Value = std::move(value);
  return p;
}

// What a test iterator saw: shared with the test, which keeps it after the
// iterator is gone.
struct Probe {
  std::atomic<int> closes{0};
  std::atomic<int> reads{0};
};

// Yields a list of points in order. By default each point is its own
// record; with refill set one record is overwritten for every point (as
// the storage engine's inputs do). An error can be put at one position:
// the read there fails, and the next read yields the point of that
// position.
template <typename P>
class SliceIterator final : public TypedIterator<P> {
 public:
  explicit SliceIterator(std::vector<P> points, std::shared_ptr<Probe> probe = nullptr)
      : points_(std::move(points)), probe_(probe ? std::move(probe) : std::make_shared<Probe>()) {}

  SliceIterator& Refill() {
    refill_ = true;
    return *this;
  }
  SliceIterator& FailAt(size_t i, Error err) {
    failAt_ = i;
    err_ = std::move(err);
    return *this;
  }
  SliceIterator& CloseError(Error err) {
    closeErr_ = std::move(err);
    return *this;
  }
  SliceIterator& WithStats(IteratorStats s) {
    stats_ = s;
    return *this;
  }

  Result<P*> Next() override {
    probe_->reads++;
    if (failAt_ && *failAt_ == i_) {
      failAt_.reset();
      return Fail(err_);
    }
    if (i_ >= points_.size()) return nullptr;
    P* p = &points_[i_++];
    if (!refill_) return p;
    scratch_ = *p;
    return &scratch_;
  }
  Error Close() override {
    probe_->closes++;
    return closeErr_;
  }
  IteratorStats Stats() const override { return stats_; }

  const std::shared_ptr<Probe>& probe() const { return probe_; }

 private:
  std::vector<P> points_;
  std::shared_ptr<Probe> probe_;
  size_t i_ = 0;
  bool refill_ = false;
  P scratch_;
  std::optional<size_t> failAt_;
  Error err_;
  Error closeErr_;
  IteratorStats stats_;
};

template <typename P>
std::unique_ptr<SliceIterator<P>> Slice(std::vector<P> points, std::shared_ptr<Probe> probe = nullptr) {
  return std::make_unique<SliceIterator<P>>(std::move(points), std::move(probe));
}

// Yields a list of points in batches of up to `batch` points, or one at a
// time through Next. With refill set each batch is copied into records that
// the next call overwrites (as the storage engine's inputs reuse theirs). An
// error can be put at one position: the batch before it ends there, the call
// that reaches it fails, and the next call goes on from that position.
template <typename P>
class BatchSliceIterator final : public TypedIterator<P> {
 public:
  BatchSliceIterator(std::vector<P> points, size_t batch, std::shared_ptr<Probe> probe = nullptr)
      : points_(std::move(points)), batch_(batch), probe_(probe ? std::move(probe) : std::make_shared<Probe>()) {}

  BatchSliceIterator& Refill() {
    refill_ = true;
    return *this;
  }
  BatchSliceIterator& FailAt(size_t i, Error err) {
    failAt_ = i;
    err_ = std::move(err);
    return *this;
  }

  Result<P*> Next() override {
    Result<std::span<P>> r = take(1);
    if (!r) return Fail(r.error());
    return r->empty() ? nullptr : &(*r)[0];
  }
  Result<std::span<P>> NextBatch() override { return take(batch_); }
  Error Close() override {
    probe_->closes++;
    return Error();
  }
  IteratorStats Stats() const override { return {}; }

 private:
  Result<std::span<P>> take(size_t most) {
    probe_->reads++;
    if (failAt_ && *failAt_ == i_) {
      failAt_.reset();
      return Fail(err_);
    }
    size_t n = std::min(most, points_.size() - i_);
    if (failAt_ && *failAt_ > i_) n = std::min(n, *failAt_ - i_);
    std::span<P> out = std::span<P>(points_).subspan(i_, n);
    i_ += n;
    if (!refill_) return out;
    scratch_.assign(out.begin(), out.end());
    return std::span<P>(scratch_);
  }

  std::vector<P> points_;
  size_t batch_;
  std::shared_ptr<Probe> probe_;
  size_t i_ = 0;
  bool refill_ = false;
  std::vector<P> scratch_;
  std::optional<size_t> failAt_;
  Error err_;
};

// Reads an iterator to its end (or its first error, returned).
template <typename P>
Result<std::vector<P>> ReadAll(TypedIterator<P>& itr) {
  std::vector<P> out;
  for (;;) {
    Result<P*> r = itr.Next();
    if (!r) return Fail(r.error());
    if (*r == nullptr) return out;
    out.push_back(**r);
  }
}

// "name tags time" of each point, tags as their identity with zero bytes
// shown as '|'.
template <typename P>
std::vector<std::string> Keys(const std::vector<P>& points) {
  std::vector<std::string> out;
  for (const P& p : points) {
    std::string id = p.Tags.ID();
    for (char& c : id) {
      if (c == '\0') c = '|';
    }
    out.push_back(p.Name.str() + " " + id + " " + std::to_string(p.Time));
  }
  return out;
}

}  // namespace vorn::query::testing

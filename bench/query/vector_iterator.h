// Inputs for the query engine's benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "query/iterator.h"
#include "query/iterator_options.h"
#include "vornql/ast.h"

namespace vorn::query {

// Yields the points of a vector that outlives it, as they are (no copy),
// one at a time or all that remain in one batch.
class VectorIterator final : public TypedIterator<FloatPoint> {
 public:
  explicit VectorIterator(std::vector<FloatPoint>* points) : points_(points) {}
  Result<FloatPoint*> Next() override {
    if (i_ >= points_->size()) return nullptr;
    return &(*points_)[i_++];
  }
  Result<std::span<FloatPoint>> NextBatch() override {
    std::span<FloatPoint> rest = std::span<FloatPoint>(*points_).subspan(i_);
    i_ = points_->size();
    return rest;
  }
  Error Close() override { return Error(); }
  IteratorStats Stats() const override { return {}; }

 private:
  std::vector<FloatPoint>* points_;
  size_t i_ = 0;
};

// One series read from an array of values that outlives it, as a storage
// cursor gives it: point i has time i * step. Next refills one point
// record; NextBatch refills a block of 32 records (about 2 KB), small enough
// that the records of a thousand series read window by window stay in the
// cache.
class SeriesIterator final : public TypedIterator<FloatPoint> {
 public:
  static constexpr size_t kBatch = 32;

  SeriesIterator(const double* values, int64_t n, int64_t step, SharedBytes name, Tags tags)
      : values_(values), n_(n), step_(step) {
    p_.Name = std::move(name);
    p_.Tags = std::move(tags);
  }
  Result<FloatPoint*> Next() override {
    if (i_ >= n_) return nullptr;
    p_.Time = i_ * step_;
    p_.Value = values_[i_++];
    return &p_;
  }
  Result<std::span<FloatPoint>> NextBatch() override {
    if (batch_.empty()) batch_.assign(kBatch, p_);
    const size_t n = size_t(std::min<int64_t>(n_ - i_, int64_t(kBatch)));
    FloatPoint* out = batch_.data();
    const int64_t step = step_;
    const double* values = values_ + i_;
    int64_t t = i_ * step;
    for (size_t k = 0; k < n; ++k, t += step) {
      out[k].Time = t;
      out[k].Value = values[k];
    }
    i_ += int64_t(n);
    return std::span<FloatPoint>(batch_).first(n);
  }
  Error Close() override { return Error(); }
  IteratorStats Stats() const override { return {}; }

 private:
  const double* values_;
  int64_t n_;
  int64_t step_;
  int64_t i_ = 0;
  FloatPoint p_;
  std::vector<FloatPoint> batch_;
};

// Ten million values, i % 101, built once.
inline const std::vector<double>& TenMillionValues() {
  static const std::vector<double> v = [] {
    std::vector<double> out(10'000'000);
    for (size_t i = 0; i < out.size(); ++i) out[i] = double(i % 101);
    return out;
  }();
  return v;
}

// Options of an ascending query of call(v).
inline IteratorOptions CallOptions(const char* call) {
  IteratorOptions opt;
  opt.Expr = std::make_shared<vornql::Call>(call, std::vector<vornql::ExprPtr>{std::make_shared<vornql::VarRef>("v")});
  opt.Ascending = true;
  return opt;
}

}  // namespace vorn::query

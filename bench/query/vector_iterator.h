// An input for the query engine's benchmarks.
#pragma once

#include <vector>

#include "query/iterator.h"

namespace vorn::query {

// Yields the points of a vector that outlives it, as they are (no copy).
class VectorIterator final : public FloatIterator {
 public:
  explicit VectorIterator(std::vector<FloatPoint>* points) : points_(points) {}
  Result<FloatPoint*> Next() override {
    if (i_ >= points_->size()) return nullptr;
    return &(*points_)[i_++];
  }
  Error Close() override { return Error(); }
  IteratorStats Stats() const override { return {}; }

 private:
  std::vector<FloatPoint>* points_;
  size_t i_ = 0;
};

}  // namespace vorn::query

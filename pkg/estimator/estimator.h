// The interface of a cardinality estimator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace vorn::estimator {

// A sketch that estimates the number of distinct values added to it. A
// sketch has no lock: callers that share one guard every operation, Count
// included (it may reorganise the sketch).
class Sketch {
 public:
  virtual ~Sketch() = default;

  virtual void Add(std::string_view value) = 0;
  // Estimated memory use in bytes.
  virtual size_t Bytes() const = 0;
  virtual std::unique_ptr<Sketch> Clone() const = 0;
  virtual uint64_t Count() = 0;
  virtual Result<std::string> MarshalBinary() const = 0;
  // Merges another sketch into this one; a null sketch is ignored.
  virtual Error Merge(const Sketch* other) = 0;
  // Replaces the whole sketch by the stored one.
  virtual Error UnmarshalBinary(std::span<const uint8_t> data) = 0;
};

}  // namespace vorn::estimator

// Serialized HLL++ sketches: unmarshal, then count, merge and marshal the
// result, which reads every register and sparse entry decoded.
#include <cstdint>
#include <span>

#include "pkg/estimator/hll/hll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::hll;
  auto sketch = NewPlus(14);
  if (!sketch) __builtin_trap();
  if (sketch->UnmarshalBinary(std::span<const uint8_t>(data, size))) return 0;
  (void)sketch->Count();
  (void)sketch->MarshalBinary();

  auto other = NewPlus(14);
  if (!other) __builtin_trap();
  other->Add("a");
  (void)other->Merge(&*sketch);
  (void)other->Count();
  return 0;
}

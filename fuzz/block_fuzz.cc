// Whole blocks (type byte, timestamp section length, timestamps, values):
// the generic and typed value decoders and the array decoders.
#include <cstdint>
#include <span>

#include "fuzz/fuzz_util.h"
#include "tsdb/cursors/arrays.h"
#include "tsdb/engine/tsm1/array_encoding.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/value.h"

// Feeds one input to each decoder in turn, with a fresh output for each, and discards values and
// errors, so only a crash or a sanitizer report is a finding. The typed decoders all run whatever
// the type byte says, so they also meet blocks of other types.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsm1;
  std::span<const uint8_t> b(data, size);
  (void)BlockType(b);
  (void)BlockCount(b);
  // Type and count are read before this check, so long runs still reach those two.
  if (vorn::fuzz::LongRunBlock(b)) return 0;

  Values values;
  (void)DecodeBlock(b, &values);

  FloatValues f;
  (void)DecodeFloatBlock(b, &f);
  IntegerValues i;
  (void)DecodeIntegerBlock(b, &i);
  UnsignedValues u;
  (void)DecodeUnsignedBlock(b, &u);
  BooleanValues bo;
  (void)DecodeBooleanBlock(b, &bo);
  StringValues s;
  (void)DecodeStringBlock(b, &s);

  vorn::cursors::FloatArray fa;
  (void)DecodeFloatArrayBlock(b, &fa);
  vorn::cursors::IntegerArray ia;
  (void)DecodeIntegerArrayBlock(b, &ia);
  vorn::cursors::UnsignedArray ua;
  (void)DecodeUnsignedArrayBlock(b, &ua);
  vorn::cursors::StringArray sa;
  (void)DecodeStringArrayBlock(b, &sa);
  vorn::cursors::BooleanArray ba;
  (void)DecodeBooleanArrayBlock(b, &ba);
  return 0;
}

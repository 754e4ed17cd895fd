// The batch form of block coding: blocks decoded straight into typed arrays
// and typed arrays encoded into blocks, each column by its codec's batch
// coder in one pass. The block layout is that of encoding.h, so blocks of
// either form are read by the other.
//
// Decoding reuses the storage of the array's columns. On a wrong type byte
// or a frame that cannot be split the array is left as it was; when a
// section fails to decode, the columns hold what the column decoders
// returned (a failed column decoder leaves its column empty). Columns that
// decode to different lengths are refused as corrupt.
//
// Encoding consumes the array: the timestamp column, and for integer and
// unsigned arrays the value column, are used as scratch space and hold no
// meaningful data afterwards (their lengths are kept). Read what is needed,
// such as the first and last timestamp, before encoding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/cursors/arrays.h"

namespace vorn::tsm1 {

Error DecodeFloatArrayBlock(std::span<const uint8_t> block, cursors::FloatArray* a);
Error DecodeIntegerArrayBlock(std::span<const uint8_t> block, cursors::IntegerArray* a);
Error DecodeUnsignedArrayBlock(std::span<const uint8_t> block, cursors::UnsignedArray* a);
// The strings are copied into the array's own strings.
Error DecodeStringArrayBlock(std::span<const uint8_t> block, cursors::StringArray* a);
Error DecodeBooleanArrayBlock(std::span<const uint8_t> block, cursors::BooleanArray* a);

// One block of the points of a; b's storage is reused when large enough.
// An array without timestamps gives an empty block (b cleared) and no
// error; columns of different lengths are refused before anything is
// consumed.
Result<std::vector<uint8_t>> EncodeFloatArrayBlock(cursors::FloatArray& a, std::vector<uint8_t> b = {});
Result<std::vector<uint8_t>> EncodeIntegerArrayBlock(cursors::IntegerArray& a, std::vector<uint8_t> b = {});
Result<std::vector<uint8_t>> EncodeUnsignedArrayBlock(cursors::UnsignedArray& a, std::vector<uint8_t> b = {});
Result<std::vector<uint8_t>> EncodeStringArrayBlock(cursors::StringArray& a, std::vector<uint8_t> b = {});
Result<std::vector<uint8_t>> EncodeBooleanArrayBlock(cursors::BooleanArray& a, std::vector<uint8_t> b = {});

}  // namespace vorn::tsm1

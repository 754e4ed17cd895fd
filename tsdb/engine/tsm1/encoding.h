// TSM blocks: the frame around a timestamp column and a value column, the
// streaming encoders and decoders between blocks and value lists, and the
// pools of codec objects they borrow.
//
// Block layout (the block's length comes from its container, the index
// entry of the TSM file):
//
//   offset 0       1 byte    type byte (BlockFloat64 ... BlockUnsigned)
//   offset 1       k bytes   T, the timestamp section's length, uvarint (1 to 10 bytes)
//   offset 1+k     T bytes   timestamp section
//   offset 1+k+T   the rest  value section, in the format of the type's codec
//
// Unsigned values are stored by the integer codec as their 64-bit patterns
// taken as signed. The number of points is the number of timestamps the
// timestamp section announces; the value section must hold as many values,
// and a block where it does not is refused as corrupt.
//
// Blocks are byte vectors. Functions that take a caller's buffer by value
// reuse its storage when it is large enough and return the block in it;
// callers continue with the returned vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/errors/error.h"
#include "tsdb/engine/tsm1/bool.h"
#include "tsdb/engine/tsm1/float.h"
#include "tsdb/engine/tsm1/int.h"
#include "tsdb/engine/tsm1/string.h"
#include "tsdb/engine/tsm1/timestamp.h"
#include "tsdb/engine/tsm1/value.h"

namespace vorn::tsm1 {

// Length of the type byte that opens every block.
inline constexpr size_t encodedBlockHeaderSize = 1;
// The longest uvarint of a 64-bit number.
inline constexpr size_t maxVarintLen64 = 10;

inline const Error errUnpackBlockLength = NewError("unpackBlock: unable to read timestamp block length");
inline const Error errUnpackBlockShort = NewError("unpackBlock: not enough data for timestamp");

// The two sections of a block; views into the block they were cut from.
struct blockSections {
  std::span<const uint8_t> ts;
  std::span<const uint8_t> values;
};

// Writes the block frame: type byte typ, the length of ts, ts, then values.
// buf's storage is used from its first byte when its capacity holds
// 1 + 10 + |ts| + |values| bytes, whatever its length; otherwise a new
// buffer is made. ts and values must not point into buf.
std::vector<uint8_t> packBlock(std::vector<uint8_t> buf, uint8_t typ, std::span<const uint8_t> ts,
                               std::span<const uint8_t> values);

// Splits a block without its type byte into its two sections.
Result<blockSections> unpackBlock(std::span<const uint8_t> buf);

// The type byte of a block, when it is 0 to 4.
Result<uint8_t> BlockType(std::span<const uint8_t> block);

// The number of points of a block, read from the timestamp section's header
// without decoding any value.
Result<size_t> BlockCount(std::span<const uint8_t> block);

// Decodes a block of any type into *vals, whose storage is reused. On an
// error *vals holds the values decoded before it.
Error DecodeBlock(std::span<const uint8_t> block, Values* vals);

// Decode a block of one type into *a, whose storage is reused. A wrong type
// byte or a frame that cannot be split leaves *a empty; a failure inside a
// section leaves the values decoded before it.
Error DecodeFloatBlock(std::span<const uint8_t> block, FloatValues* a);
Error DecodeIntegerBlock(std::span<const uint8_t> block, IntegerValues* a);
Error DecodeUnsignedBlock(std::span<const uint8_t> block, UnsignedValues* a);
Error DecodeBooleanBlock(std::span<const uint8_t> block, BooleanValues* a);
Error DecodeStringBlock(std::span<const uint8_t> block, StringValues* a);

// One block of all values of a list of one variant, chosen by the first
// value. An empty list is a misuse and stops the program.
Result<std::vector<uint8_t>> Encode(const Values& values, std::vector<uint8_t> buf = {});

// One block of all elements of a typed list; an empty list gives an empty
// block (buf cleared) and no error.
Result<std::vector<uint8_t>> Encode(const FloatValues& values, std::vector<uint8_t> buf = {});
Result<std::vector<uint8_t>> Encode(const IntegerValues& values, std::vector<uint8_t> buf = {});
Result<std::vector<uint8_t>> Encode(const UnsignedValues& values, std::vector<uint8_t> buf = {});
Result<std::vector<uint8_t>> Encode(const BooleanValues& values, std::vector<uint8_t> buf = {});
Result<std::vector<uint8_t>> Encode(const StringValues& values, std::vector<uint8_t> buf = {});

// A block from a list of values of one variant, made with the given
// encoders, which are reset first, so one pair of encoders serves block
// after block. A value of another variant is a misuse and stops the program.
Result<std::vector<uint8_t>> encodeFloatBlockUsing(std::vector<uint8_t> buf, const Values& values,
                                                   TimeEncoder& tsenc, FloatEncoder& venc);
Result<std::vector<uint8_t>> encodeIntegerBlockUsing(std::vector<uint8_t> buf, const Values& values,
                                                     TimeEncoder& tsenc, IntegerEncoder& venc);
Result<std::vector<uint8_t>> encodeUnsignedBlockUsing(std::vector<uint8_t> buf, const Values& values,
                                                      TimeEncoder& tsenc, IntegerEncoder& venc);
Result<std::vector<uint8_t>> encodeBooleanBlockUsing(std::vector<uint8_t> buf, const Values& values,
                                                     TimeEncoder& tsenc, BooleanEncoder& venc);
Result<std::vector<uint8_t>> encodeStringBlockUsing(std::vector<uint8_t> buf, const Values& values,
                                                    TimeEncoder& tsenc, StringEncoder& venc);

// The same over a typed run of values, so a caller holding typed lists
// (the cache) encodes a part of one without copying it.
Result<std::vector<uint8_t>> encodeTypedBlockUsing(std::vector<uint8_t> buf, std::span<const FloatValue> values,
                                                   TimeEncoder& tsenc, FloatEncoder& venc);
Result<std::vector<uint8_t>> encodeTypedBlockUsing(std::vector<uint8_t> buf, std::span<const IntegerValue> values,
                                                   TimeEncoder& tsenc, IntegerEncoder& venc);
Result<std::vector<uint8_t>> encodeTypedBlockUsing(std::vector<uint8_t> buf, std::span<const UnsignedValue> values,
                                                   TimeEncoder& tsenc, IntegerEncoder& venc);
Result<std::vector<uint8_t>> encodeTypedBlockUsing(std::vector<uint8_t> buf, std::span<const BooleanValue> values,
                                                   TimeEncoder& tsenc, BooleanEncoder& venc);
Result<std::vector<uint8_t>> encodeTypedBlockUsing(std::vector<uint8_t> buf, std::span<const StringValue> values,
                                                   TimeEncoder& tsenc, StringEncoder& venc);

// Encoders from the package's pools, reset. The size hint only matters when
// the pool is empty and a new encoder is made. An encoder belongs to the
// taker until it is put back; integer and unsigned blocks share one pool.
std::unique_ptr<TimeEncoder> getTimeEncoder(int sz);
std::unique_ptr<IntegerEncoder> getIntegerEncoder(int sz);
std::unique_ptr<IntegerEncoder> getUnsignedEncoder(int sz);
std::unique_ptr<FloatEncoder> getFloatEncoder(int sz);
std::unique_ptr<StringEncoder> getStringEncoder(int sz);
std::unique_ptr<BooleanEncoder> getBooleanEncoder(int sz);
void putTimeEncoder(std::unique_ptr<TimeEncoder> enc);
void putIntegerEncoder(std::unique_ptr<IntegerEncoder> enc);
void putUnsignedEncoder(std::unique_ptr<IntegerEncoder> enc);
void putFloatEncoder(std::unique_ptr<FloatEncoder> enc);
void putStringEncoder(std::unique_ptr<StringEncoder> enc);
void putBooleanEncoder(std::unique_ptr<BooleanEncoder> enc);

// The error of a block whose two columns hold different numbers of points.
Error errBlockColumnMismatch(size_t timestamps, size_t values);

// Runs the package start-up once: the codec pools, the metrics of the group
// "tsm1", then one pooled object per processor in every pool. It runs when
// the program starts; calling it again does nothing.
void packageStartup();

}  // namespace vorn::tsm1

/*
 * Converts blocks of timestamps and values to and from typed arrays, with one template for
 * decoding and one for encoding shared by the five column types. The exported functions pick the
 * type through their argument, and arrayCodec supplies its type byte and batch coders. Decoding
 * checks the type byte, splits the block and fills both columns; encoding builds the two sections
 * in per-thread buffers and packs them into one block.
 */
#include "tsdb/engine/tsm1/array_encoding.h"

#include <string>

#include "tsdb/engine/tsm1/bool.h"
#include "tsdb/engine/tsm1/encoding.h"
#include "tsdb/engine/tsm1/float.h"
#include "tsdb/engine/tsm1/int.h"
#include "tsdb/engine/tsm1/string.h"
#include "tsdb/engine/tsm1/timestamp.h"

namespace vorn::tsm1 {
namespace {

// The batch value codec of each column type.
template <typename T, uint8_t Type, auto Decode, auto Encode>
struct batchCodec {
  static constexpr uint8_t type = Type;
  static Error decode(std::span<const uint8_t> b, std::vector<T>* dst) { return Decode(b, dst); }
  static Error encode(std::vector<T>& src, std::vector<uint8_t>* b) { return Encode(src, b); }
};

// Left without a definition, so a column type that lacks a specialization fails to compile.
template <typename T>
struct arrayCodec;
template <>
struct arrayCodec<double> : batchCodec<double, BlockFloat64, FloatArrayDecodeAll, FloatArrayEncodeAll> {};
template <>
struct arrayCodec<int64_t> : batchCodec<int64_t, BlockInteger, IntegerArrayDecodeAll, IntegerArrayEncodeAll> {};
template <>
struct arrayCodec<uint64_t> : batchCodec<uint64_t, BlockUnsigned, UnsignedArrayDecodeAll, UnsignedArrayEncodeAll> {};
template <>
struct arrayCodec<bool> : batchCodec<bool, BlockBoolean, BooleanArrayDecodeAll, BooleanArrayEncodeAll> {};

template <>
struct arrayCodec<std::string> {
  static constexpr uint8_t type = BlockString;
  static Error decode(std::span<const uint8_t> b, std::vector<std::string>* dst) {
    return StringArrayDecodeAll(b, dst);
  }
  static Error encode(std::vector<std::string>& src, std::vector<uint8_t>* b) {
    return StringArrayEncodeAll(src, b);
  }
};

template <typename T>
Error decodeArrayBlock(std::span<const uint8_t> block, cursors::Array<T>* a) {
  using C = arrayCodec<T>;
  // Tested first, since the next check reads block[0].
  if (block.empty()) return Errorf("invalid block type: exp {}, got an empty block", C::type);
  if (block[0] != C::type) return Errorf("invalid block type: exp {}, got {}", C::type, block[0]);
  auto sec = unpackBlock(block.subspan(encodedBlockHeaderSize));
  if (!sec) return sec.error();
  // If this fails, the value column still holds whatever it had before the call.
  if (Error err = TimeArrayDecodeAll(sec->ts, &a->Timestamps)) return err;
  if (Error err = C::decode(sec->values, &a->Values)) return err;
  // Three timestamps with two values, for example, are refused, but both columns stay filled, so a
  // caller must not use the array after an error.
  if (a->Timestamps.size() != a->Values.size()) {
    return errBlockColumnMismatch(a->Timestamps.size(), a->Values.size());
  }
  return Error();
}

// Sections are built in buffers of their own before packBlock copies them
// into the block; these keep their capacity from block to block.
struct sectionBuffers {
  std::vector<uint8_t> ts;
  std::vector<uint8_t> values;
};

template <typename T>
Result<std::vector<uint8_t>> encodeArrayBlock(cursors::Array<T>& a, std::vector<uint8_t> b) {
  using C = arrayCodec<T>;
  // Just the timestamps are asked: values without timestamps also give an empty block and no
  // error.
  if (a.Timestamps.empty()) {
    b.clear();
    return b;
  }
  if (a.Values.size() != a.Timestamps.size()) {
    return Failf("cannot encode block: {} timestamps but {} values", a.Timestamps.size(), a.Values.size());
  }
  // There is one pair of buffers per thread and column type, so threads do not share them. Bytes
  // of the previous block are still inside, hence the two clears.
  thread_local sectionBuffers sections;
  sections.ts.clear();
  sections.values.clear();
  // Values go first; if their coder fails, the timestamps have not been used as scratch space yet.
  if (Error err = C::encode(a.Values, &sections.values)) return Fail(err);
  if (Error err = TimeArrayEncodeAll(a.Timestamps, &sections.ts)) return Fail(err);
  return packBlock(std::move(b), C::type, sections.ts, sections.values);
}

}  // namespace

Error DecodeFloatArrayBlock(std::span<const uint8_t> block, cursors::FloatArray* a) {
  return decodeArrayBlock(block, a);
}
Error DecodeIntegerArrayBlock(std::span<const uint8_t> block, cursors::IntegerArray* a) {
  return decodeArrayBlock(block, a);
}
Error DecodeUnsignedArrayBlock(std::span<const uint8_t> block, cursors::UnsignedArray* a) {
  return decodeArrayBlock(block, a);
}
Error DecodeStringArrayBlock(std::span<const uint8_t> block, cursors::StringArray* a) {
  return decodeArrayBlock(block, a);
}
Error DecodeBooleanArrayBlock(std::span<const uint8_t> block, cursors::BooleanArray* a) {
  return decodeArrayBlock(block, a);
}

// b is moved all the way through so that its storage can come back in the result; when a column
// encoder fails, the buffer is dropped and the error alone returns.
Result<std::vector<uint8_t>> EncodeFloatArrayBlock(cursors::FloatArray& a, std::vector<uint8_t> b) {
  return encodeArrayBlock(a, std::move(b));
}
Result<std::vector<uint8_t>> EncodeIntegerArrayBlock(cursors::IntegerArray& a, std::vector<uint8_t> b) {
  return encodeArrayBlock(a, std::move(b));
}
Result<std::vector<uint8_t>> EncodeUnsignedArrayBlock(cursors::UnsignedArray& a, std::vector<uint8_t> b) {
  return encodeArrayBlock(a, std::move(b));
}
Result<std::vector<uint8_t>> EncodeStringArrayBlock(cursors::StringArray& a, std::vector<uint8_t> b) {
  return encodeArrayBlock(a, std::move(b));
}
Result<std::vector<uint8_t>> EncodeBooleanArrayBlock(cursors::BooleanArray& a, std::vector<uint8_t> b) {
  return encodeArrayBlock(a, std::move(b));
}

}  // namespace vorn::tsm1

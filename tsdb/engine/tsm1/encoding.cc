/*
 * Turns lists of timestamped values into blocks and back. A block is a header starting with the
 * type byte, a varint length, the timestamp section of that length, then the value section up to
 * the end. Encode passes through encodeBlock, which borrows two encoders, to encodeBlockUsing and
 * packBlock. DecodeBlock and the typed decoders meet in decodeBlock, which splits the sections and
 * steps two borrowed decoders side by side. blockCodec ties each value variant to its codecs, and
 * the pools they come from live in one static built at start-up.
 */
#include "tsdb/engine/tsm1/encoding.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/bytesutil/bytesutil.h"
#include "pkg/pool/pool.h"
#include "tsdb/engine/tsm1/metrics.h"

namespace vorn::tsm1 {
namespace {

// Objects of the pools are owned through unique pointers, so a pooled
// encoder keeps its address (the float encoder's bit writer points into
// the encoder itself) and its buffers' capacity.
template <typename T>
using codecPool = pool::Generic<std::unique_ptr<T>>;

// Pool capacity: one object per processor.
size_t poolSize() { return std::max(1u, std::thread::hardware_concurrency()); }

// Negative sizes become 0, because size_t(-1) would be the largest size there is.
size_t hint(int sz) { return sz > 0 ? size_t(sz) : 0; }

// Decoders are default-constructed and ignore the size argument, so borrowDecoder can simply pass
// 0.
template <typename T>
codecPool<T> makeDecoderPool() {
  return codecPool<T>(poolSize(), [](int) { return std::make_unique<T>(); });
}

// The ten pools, made in this order by the package start-up.
struct codecPools {
  // The return type is spelled out so that the result of NewTimeEncoder is converted to the
  // pointer type the pool holds.
  codecPool<TimeEncoder> timeEncoderPool{poolSize(), [](int sz) -> std::unique_ptr<TimeEncoder> {
                                           return NewTimeEncoder(hint(sz));
                                         }};
  // Serves signed and unsigned blocks alike: getIntegerEncoder and getUnsignedEncoder both draw
  // from it.
  codecPool<IntegerEncoder> integerEncoderPool{poolSize(), [](int sz) { return NewIntegerEncoder(hint(sz)); }};
  codecPool<FloatEncoder> floatEncoderPool{poolSize(), [](int) { return NewFloatEncoder(); }};
  codecPool<StringEncoder> stringEncoderPool{poolSize(), [](int sz) { return NewStringEncoder(hint(sz)); }};
  codecPool<BooleanEncoder> booleanEncoderPool{poolSize(), [](int sz) { return NewBooleanEncoder(hint(sz)); }};
  codecPool<TimeDecoder> timeDecoderPool = makeDecoderPool<TimeDecoder>();
  codecPool<IntegerDecoder> integerDecoderPool = makeDecoderPool<IntegerDecoder>();
  codecPool<FloatDecoder> floatDecoderPool = makeDecoderPool<FloatDecoder>();
  codecPool<StringDecoder> stringDecoderPool = makeDecoderPool<StringDecoder>();
  codecPool<BooleanDecoder> booleanDecoderPool = makeDecoderPool<BooleanDecoder>();
};

// Takes n objects from p and gives them all back, so that p holds n.
template <typename T>
void warm(codecPool<T>& p, size_t n) {
  // All n objects are held at once before the first goes back. Getting and returning them one by
  // one could pass the same object round and leave the pool with a single one.
  std::vector<std::unique_ptr<T>> held;
  held.reserve(n);
  for (size_t i = 0; i < n; ++i) held.push_back(p.Get(1000));
  for (auto& o : held) p.Put(std::move(o));
}

// The package state, made once: the pools first, then the metrics, then the
// pools are filled.
struct packageState {
  // A member is built before the constructor body runs, so the pools exist by the time
  // registerMetrics and the warm calls are reached.
  codecPools pools;
  packageState() {
    registerMetrics();
    // The same figure the pools were given as capacity. It is at least 1, since
    // hardware_concurrency may return 0 when the number is unknown.
    const size_t n = poolSize();
    warm(pools.timeEncoderPool, n);
    warm(pools.timeDecoderPool, n);
    warm(pools.integerEncoderPool, n);
    warm(pools.integerDecoderPool, n);
    warm(pools.floatEncoderPool, n);
    warm(pools.floatDecoderPool, n);
    warm(pools.stringEncoderPool, n);
    warm(pools.stringDecoderPool, n);
    warm(pools.booleanEncoderPool, n);
    warm(pools.booleanDecoderPool, n);
  }
};

// The local static is built by the first caller while concurrent callers wait, so a static
// initialiser elsewhere may use the codecs before this file's own start-up has run. The
// constructor must use its own member and not pools(), because entering state() again during its
// initialisation is undefined behaviour.
packageState& state() {
  static packageState s;
  return s;
}

codecPools& pools() { return state().pools; }

// A codec object borrowed from a pool for one operation and given back
// when the operation ends, on every path.
template <typename T>
class borrowed {
 public:
  // Keeps only the pool's address, so the pool must outlive the loan.
  borrowed(codecPool<T>& p, std::unique_ptr<T> v) : p_(&p), v_(std::move(v)) {}
  borrowed(const borrowed&) = delete;
  borrowed& operator=(const borrowed&) = delete;
  ~borrowed() { p_->Put(std::move(v_)); }
  T& operator*() const { return *v_; }
  T* operator->() const { return v_.get(); }

 private:
  codecPool<T>* p_;
  std::unique_ptr<T> v_;
};

// The result can be neither copied nor moved. Returning it works because C++17 builds it directly
// in the caller's variable, so Put runs once, when that variable goes out of scope.
template <typename T>
borrowed<T> borrowDecoder(codecPool<T>& p) {
  // Nothing is reset here: the decoder may still carry its last block, and the caller must give it
  // new bytes before the first Next.
  return borrowed<T>(p, p.Get(0));
}

// What the block layer needs of each value variant: its codecs, their
// pools, and how a value passes through them. Unsigned values pass through
// the integer codec as their 64-bit patterns.
template <typename V, typename Enc, typename Dec, auto Get, auto Put, codecPool<Dec> codecPools::*Decoders>
struct codecOf {
  using Encoder = Enc;
  using Decoder = Dec;
  using T = typename V::value_type;
  static std::unique_ptr<Enc> getEncoder(int sz) { return Get(sz); }
  static void putEncoder(std::unique_ptr<Enc> e) { Put(std::move(e)); }
  // Decoders is a pointer to a member and not to a pool, so the pool is looked up in the package
  // state at each call and the template needs no object at compile time.
  static codecPool<Dec>& decoders() { return pools().*Decoders; }
  static void write(Enc& e, const T& v) {
    if constexpr (std::is_same_v<T, uint64_t>) {
      // The largest unsigned value, 18446744073709551615, is written as -1, and the cast in read
      // turns -1 back into it.
      e.Write(int64_t(v));
    } else {
      e.Write(v);
    }
  }
  // Some decoders report a bad section here, the others on their first Next.
  static Error setBytes(Dec& d, std::span<const uint8_t> b) {
    // Decided at compile time from the return type of SetBytes. A decoder that returns nothing
    // yields an empty Error here, and its failure shows up later through Error(), which
    // decodeBlock asks for after its loop.
    if constexpr (std::is_void_v<decltype(d.SetBytes(b))>) {
      d.SetBytes(b);
      return Error();
    } else {
      return d.SetBytes(b);
    }
  }
  static T read(Dec& d) {
    // The float decoder hands out its current value through Values(), one per Next, where the
    // others use Read().
    if constexpr (std::is_same_v<T, double>) {
      return d.Values();
    } else {
      return T(d.Read());
    }
  }
};

// Left undefined on purpose of the specialisations below: a variant without one fails to compile.
template <typename V>
struct blockCodec;
template <>
struct blockCodec<FloatValue> : codecOf<FloatValue, FloatEncoder, FloatDecoder, getFloatEncoder, putFloatEncoder,
                                        &codecPools::floatDecoderPool> {};
template <>
struct blockCodec<IntegerValue> : codecOf<IntegerValue, IntegerEncoder, IntegerDecoder, getIntegerEncoder,
                                          putIntegerEncoder, &codecPools::integerDecoderPool> {};
// Uses the integer codecs and the integer decoder pool. What sets it apart is the value type,
// which selects the casts in write and read.
template <>
struct blockCodec<UnsignedValue> : codecOf<UnsignedValue, IntegerEncoder, IntegerDecoder, getUnsignedEncoder,
                                           putUnsignedEncoder, &codecPools::integerDecoderPool> {};
template <>
struct blockCodec<BooleanValue> : codecOf<BooleanValue, BooleanEncoder, BooleanDecoder, getBooleanEncoder,
                                          putBooleanEncoder, &codecPools::booleanDecoderPool> {};
template <>
struct blockCodec<StringValue> : codecOf<StringValue, StringEncoder, StringDecoder, getStringEncoder,
                                         putStringEncoder, &codecPools::stringDecoderPool> {};

// A value encoder and a timestamp encoder borrowed through the public
// accessors for one block and given back on every path.
template <typename V>
class borrowedEncoders {
 public:
  using C = blockCodec<V>;
  borrowedEncoders(int valueHint, int n) : venc_(C::getEncoder(valueHint)), tsenc_(getTimeEncoder(n)) {}
  borrowedEncoders(const borrowedEncoders&) = delete;
  borrowedEncoders& operator=(const borrowedEncoders&) = delete;
  ~borrowedEncoders() {
    C::putEncoder(std::move(venc_));
    putTimeEncoder(std::move(tsenc_));
  }
  typename C::Encoder& values() { return *venc_; }
  TimeEncoder& times() { return *tsenc_; }

 private:
  std::unique_ptr<typename C::Encoder> venc_;
  std::unique_ptr<TimeEncoder> tsenc_;
};

// Pools take their size as an int. A count of 3000000000 becomes 2147483647 instead of wrapping to
// a negative number; as it is only a hint, the clamp does not change what is encoded.
int clampHint(size_t n) { return int(std::min<size_t>(n, size_t(std::numeric_limits<int>::max()))); }

// The element of a list as variant V: typed lists hold it directly, a
// general list must hold V at every position.
template <typename V>
const V& element(const V& v) {
  return v;
}
// Encode picks V from the first value alone, so this is where a mixed list is caught: a float
// followed by an integer panics at the integer.
template <typename V>
const V& element(const Value& v) {
  const V* p = v.As<V>();
  if (p == nullptr) {
    // The expected type's name is taken from a default-made V, as there is no value of that type
    // at hand.
    Panic(fmt::format("cannot encode a {} in a block of {}", v.TypeName(), Value(V{}).TypeName()));
  }
  return *p;
}

// The one encoder of blocks: resets both encoders, writes every element,
// and frames the two sections, the timestamp section's error first.
template <typename V, typename Elem>
Result<std::vector<uint8_t>> encodeBlockUsing(std::vector<uint8_t> buf, std::span<const Elem> values,
                                              TimeEncoder& tsenc, typename blockCodec<V>::Encoder& venc) {
  using C = blockCodec<V>;
  // Encoders borrowed by encodeBlock were already reset by getReset, but those passed to the Using
  // functions come straight from a caller and may still hold an earlier block.
  tsenc.Reset();
  venc.Reset();
  // One pass feeds both columns, so entry i of one belongs to entry i of the other. decodeBlock
  // relies on this pairing, as the block stores no other link between them.
  for (const Elem& e : values) {
    const V& v = element<V>(e);
    tsenc.Write(v.unixnano);
    C::write(venc, v.value);
  }
  // Tells the value encoder that the input has ended, so it has to follow the last write and
  // precede Bytes.
  venc.Flush();
  auto ts = tsenc.Bytes();
  if (!ts) return Fail(ts.error());
  auto vs = venc.Bytes();
  if (!vs) return Fail(vs.error());
  // Both sections are copied into buf, so the block no longer depends on the encoders once they go
  // back to their pools.
  return packBlock(std::move(buf), V::kBlockType, *ts, std::span<const uint8_t>(*vs));
}

// Borrows encoders, encodes, gives them back.
template <typename V, typename Elem>
Result<std::vector<uint8_t>> encodeBlock(std::vector<uint8_t> buf, std::span<const Elem> values, int valueHint) {
  // The two hints differ in meaning for strings: Encode on a general list passes an estimate in
  // bytes for the values, while the timestamp hint is a count. The loan ends after the result has
  // been built.
  borrowedEncoders<V> enc(valueHint, clampHint(values.size()));
  return encodeBlockUsing<V, Elem>(std::move(buf), values, enc.times(), enc.values());
}

// A typed list's Encode: an empty list gives an empty block.
template <typename V>
Result<std::vector<uint8_t>> encodeValuesBlock(std::vector<uint8_t> buf, const std::vector<V>& values) {
  // Here the element type is known without a first value, so an empty list succeeds where the
  // general Encode panics. The result has no type byte, and decodeBlock refuses it. Clearing keeps
  // the capacity of buf for the caller.
  if (values.empty()) {
    buf.clear();
    return buf;
  }
  return encodeBlock<V, V>(std::move(buf), std::span<const V>(values), clampHint(values.size()));
}

// The announced number of timestamps can be large on a damaged block; the
// output grows with what is really decoded beyond this many.
constexpr size_t kMaxReserve = size_t{1} << 16;

// Counts the values a decoder still yields.
template <typename D>
size_t drain(D& d) {
  // The loop can also end on a decoding error, which is why decodeBlock asks for errors again
  // before it trusts the counts.
  size_t n = 0;
  while (d.Next()) ++n;
  return n;
}

// The one streaming decoder of blocks into a typed list.
template <typename V>
Error decodeBlock(std::span<const uint8_t> block, std::vector<V>* a) {
  using C = blockCodec<V>;
  // Clearing first means that no error path leaves values of an earlier block in the list. The
  // capacity stays, so a list reused over many blocks seldom needs to allocate.
  a->clear();
  // Must come before the type check, which reads block[0].
  if (block.empty()) return Errorf("invalid block type: exp {}, got an empty block", V::kBlockType);
  if (block[0] != V::kBlockType) return Errorf("invalid block type: exp {}, got {}", V::kBlockType, block[0]);
  auto sec = unpackBlock(block.subspan(encodedBlockHeaderSize));
  if (!sec) return sec.error();
  // This is only what the section announces; it is compared with the real number of entries at the
  // end.
  const size_t n = CountTimestamps(sec->ts);
  // An announced 5000000 reserves 65536 entries, and push_back grows the list from there if the
  // data really is that long.
  if (a->capacity() < n) a->reserve(std::min(n, kMaxReserve));

  borrowed<TimeDecoder> td = borrowDecoder(pools().timeDecoderPool);
  borrowed<typename C::Decoder> vd = borrowDecoder(C::decoders());
  // Init returns nothing to check here; a bad timestamp section surfaces through td->Error() after
  // the loop.
  td->Init(sec->ts);
  if (Error err = C::setBytes(*vd, sec->values)) return err;

  // A timestamp taken whose value is missing still counts as a timestamp.
  size_t extraTimestamp = 0;
  // Stops at n even if the sections hold more, and the surplus is counted by drain below.
  while (a->size() < n) {
    // The timestamp goes first. If it has run out, the value decoder has not been moved, so drain
    // still sees each value that is left over.
    if (!td->Next()) break;
    if (!vd->Next()) {
      extraTimestamp = 1;
      break;
    }
    const int64_t t = td->Read();
    a->push_back(V{t, C::read(*vd)});
  }
  // Decoding errors come before the count checks, since a column cut short by an error would
  // otherwise be reported as a mere mismatch.
  if (Error err = td->Error()) return err;
  if (Error err = vd->Error()) return err;

  // Both columns must end together, at the announced count.
  const size_t timestamps = a->size() + extraTimestamp + drain(*td);
  // With n = 3, three timestamps and two values, the loop keeps two pairs, then takes the third
  // timestamp and finds no value. That gives 2 + 1 + 0 = 3 timestamps against 2 values, a
  // mismatch. The value decoder is not drained in this case because its Next has already returned
  // false.
  const size_t values = a->size() + (extraTimestamp ? 0 : drain(*vd));
  // Draining reads past the pairs kept above and can meet errors the first check could not see.
  if (td->Error()) return td->Error();
  if (vd->Error()) return vd->Error();
  if (timestamps != values) return errBlockColumnMismatch(timestamps, values);
  // Columns of equal length can still disagree with the announced count. With n = 2 and five
  // entries in each, the loop keeps two, drain adds three to both sides, and 5 against 2 fails
  // here. The two decoded values stay in the list, so callers must look at the error and not at
  // the size.
  if (timestamps != n) {
    return Errorf("corrupt block: timestamp section announces {} timestamps but holds {}", n, timestamps);
  }
  return Error();
}

// DecodeBlock for one variant: a typed decode copied into the general list.
template <typename V>
Error decodeIntoValues(std::span<const uint8_t> block, Values* vals) {
  std::vector<V> d;
  // The error is held back until the copy is done, so vals loses its old content and receives
  // whatever was decoded before the failure.
  Error err = decodeBlock<V>(block, &d);
  vals->resize(d.size());
  for (size_t i = 0; i < d.size(); ++i) (*vals)[i] = Value(std::move(d[i]));
  return err;
}

}  // namespace

// The first call builds the state; later ones find it made.
void packageStartup() { state(); }

namespace {
// The start-up runs when the program starts, not on the first block.
[[maybe_unused]] const bool started = (packageStartup(), true);
}  // namespace

Error errBlockColumnMismatch(size_t timestamps, size_t values) {
  return Errorf("corrupt block: timestamp section holds {} timestamps, value section holds {} values", timestamps,
                values);
}

// buf is only a source of capacity and its old content is overwritten. Neither ts nor values may
// point into it, because it is resized or replaced before they are copied.
std::vector<uint8_t> packBlock(std::vector<uint8_t> buf, uint8_t typ, std::span<const uint8_t> ts,
                               std::span<const uint8_t> values) {
  // Counts the longest possible varint, so the room suffices whatever the length prefix turns out
  // to need.
  const size_t room = encodedBlockHeaderSize + maxVarintLen64 + ts.size() + values.size();
  if (buf.capacity() < room) {
    // Starting from a new vector spares reserve from moving old bytes that would be overwritten
    // anyway.
    buf = std::vector<uint8_t>();
    buf.reserve(room);
  }
  // A timestamp section of 100 bytes needs a prefix of 1 byte, one of 300 bytes needs 2.
  const size_t k = size_t(binaryutil::UvarintSize(ts.size()));
  // The size is exact, because the value section has no stored length and ends where the block
  // ends.
  buf.resize(encodedBlockHeaderSize + k + ts.size() + values.size());
  uint8_t* p = buf.data();
  p[0] = typ;
  p += encodedBlockHeaderSize;
  p += binaryutil::PutUvarint(p, ts.size());
  if (!ts.empty()) p = std::copy(ts.begin(), ts.end(), p);
  if (!values.empty()) std::copy(values.begin(), values.end(), p);
  return buf;
}

// Expects the bytes after the block header. The sections returned are views into buf, not copies,
// and are valid only as long as its bytes are.
Result<blockSections> unpackBlock(std::span<const uint8_t> buf) {
  uint64_t tlen = 0;
  const int k = binaryutil::Uvarint(buf.data(), buf.size(), &tlen);
  if (k <= 0) return Fail(errUnpackBlockLength);
  const size_t rest = buf.size() - size_t(k);
  // Comparing with what is left avoids the sum k + tlen, which could wrap: a ten-byte prefix
  // announcing 2^64 - 1 would add up to 9 and pass. An equal length is allowed and leaves the
  // value section empty.
  if (tlen > rest) return Fail(errUnpackBlockShort);
  return blockSections{buf.subspan(size_t(k), size_t(tlen)), buf.subspan(size_t(k) + size_t(tlen))};
}

Result<uint8_t> BlockType(std::span<const uint8_t> block) {
  if (block.empty()) return Failf("unknown block type: empty block");
  const uint8_t t = block[0];
  // Takes BlockUnsigned as the highest type number. A type numbered above it needs this bound
  // raised as well as a case in DecodeBlock.
  if (t > BlockUnsigned) return Failf("unknown block type: {}", t);
  return t;
}

Result<size_t> BlockCount(std::span<const uint8_t> block) {
  // A block of just the header is refused too, since it lacks the length prefix.
  if (block.size() <= encodedBlockHeaderSize) {
    return Failf("count of short block: got {}, exp {}", block.size(), encodedBlockHeaderSize);
  }
  auto sec = unpackBlock(block.subspan(encodedBlockHeaderSize));
  if (!sec) return Fail(Wrapf(sec.error(), "BlockCount: error unpacking block"));
  // Reports the announced count without decoding any value or checking the type byte, so a damaged
  // block can give a number that decodeBlock would reject.
  return CountTimestamps(sec->ts);
}

Error DecodeBlock(std::span<const uint8_t> block, Values* vals) {
  if (block.size() <= encodedBlockHeaderSize) {
    // The early exits clear vals themselves, as they never reach decodeIntoValues, which replaces
    // the content on the other paths.
    vals->clear();
    return Errorf("decode of short block: got {}, exp {}", block.size(), encodedBlockHeaderSize);
  }
  auto typ = BlockType(block);
  if (!typ) {
    vals->clear();
    return Wrapf(typ.error(), "error decoding block type");
  }
  switch (*typ) {
    case BlockFloat64: return decodeIntoValues<FloatValue>(block, vals);
    case BlockInteger: return decodeIntoValues<IntegerValue>(block, vals);
    case BlockBoolean: return decodeIntoValues<BooleanValue>(block, vals);
    case BlockString: return decodeIntoValues<StringValue>(block, vals);
    // Numbers above BlockUnsigned were refused by BlockType, and decodeBlock compares the type
    // byte again, so only a real unsigned block decodes here.
    default: return decodeIntoValues<UnsignedValue>(block, vals);
  }
}

// The list type selects the variant, and the block must carry exactly that type: an integer block
// given to DecodeFloatBlock returns an error and leaves the list empty.
Error DecodeFloatBlock(std::span<const uint8_t> block, FloatValues* a) { return decodeBlock(block, a); }
Error DecodeIntegerBlock(std::span<const uint8_t> block, IntegerValues* a) { return decodeBlock(block, a); }
Error DecodeUnsignedBlock(std::span<const uint8_t> block, UnsignedValues* a) { return decodeBlock(block, a); }
Error DecodeBooleanBlock(std::span<const uint8_t> block, BooleanValues* a) { return decodeBlock(block, a); }
Error DecodeStringBlock(std::span<const uint8_t> block, StringValues* a) { return decodeBlock(block, a); }

Result<std::vector<uint8_t>> Encode(const Values& values, std::vector<uint8_t> buf) {
  // The block type is read from the first value, so an empty list gives nothing to choose by.
  if (values.empty()) Panic("unable to encode block type");
  const std::span<const Value> vs(values);
  const int n = clampHint(values.size());
  const Value& first = values.front();
  // The first value settles the type of the whole block; element then checks each value against
  // it.
  if (first.As<FloatValue>()) return encodeBlock<FloatValue>(std::move(buf), vs, n);
  if (first.As<IntegerValue>()) return encodeBlock<IntegerValue>(std::move(buf), vs, n);
  if (first.As<UnsignedValue>()) return encodeBlock<UnsignedValue>(std::move(buf), vs, n);
  if (first.As<BooleanValue>()) return encodeBlock<BooleanValue>(std::move(buf), vs, n);
  // For 1000 strings whose first has 12 bytes the hint is 12000. Longer strings later in the list
  // only make the estimate too small.
  if (const StringValue* s = first.As<StringValue>()) {
    // Room for every string at the length of the first.
    return encodeBlock<StringValue>(std::move(buf), vs, clampHint(values.size() * s->value.size()));
  }
  return Failf("unsupported value type {}", first.TypeName());
}

// These overloads know the type from the list itself, so no value can be of the wrong type and no
// check is made per value.
Result<std::vector<uint8_t>> Encode(const FloatValues& values, std::vector<uint8_t> buf) {
  return encodeValuesBlock(std::move(buf), values);
}
Result<std::vector<uint8_t>> Encode(const IntegerValues& values, std::vector<uint8_t> buf) {
  return encodeValuesBlock(std::move(buf), values);
}
Result<std::vector<uint8_t>> Encode(const UnsignedValues& values, std::vector<uint8_t> buf) {
  return encodeValuesBlock(std::move(buf), values);
}
Result<std::vector<uint8_t>> Encode(const BooleanValues& values, std::vector<uint8_t> buf) {
  return encodeValuesBlock(std::move(buf), values);
}
Result<std::vector<uint8_t>> Encode(const StringValues& values, std::vector<uint8_t> buf) {
  return encodeValuesBlock(std::move(buf), values);
}

// The Using functions work on encoders that the caller keeps, so one pair can serve many blocks
// without a trip to the pools. With a general list, a value of another type panics as it does in
// Encode.
Result<std::vector<uint8_t>> encodeFloatBlockUsing(std::vector<uint8_t> buf, const Values& values,
                                                   TimeEncoder& tsenc, FloatEncoder& venc) {
  return encodeBlockUsing<FloatValue, Value>(std::move(buf), values, tsenc, venc);
}
Result<std::vector<uint8_t>> encodeIntegerBlockUsing(std::vector<uint8_t> buf, const Values& values,
                                                     TimeEncoder& tsenc, IntegerEncoder& venc) {
  return encodeBlockUsing<IntegerValue, Value>(std::move(buf), values, tsenc, venc);
}
// Takes an IntegerEncoder, as unsigned values travel through it as bit patterns; the block still
// gets the unsigned type byte from V.
Result<std::vector<uint8_t>> encodeUnsignedBlockUsing(std::vector<uint8_t> buf, const Values& values,
                                                      TimeEncoder& tsenc, IntegerEncoder& venc) {
  return encodeBlockUsing<UnsignedValue, Value>(std::move(buf), values, tsenc, venc);
}
Result<std::vector<uint8_t>> encodeBooleanBlockUsing(std::vector<uint8_t> buf, const Values& values,
                                                     TimeEncoder& tsenc, BooleanEncoder& venc) {
  return encodeBlockUsing<BooleanValue, Value>(std::move(buf), values, tsenc, venc);
}
Result<std::vector<uint8_t>> encodeStringBlockUsing(std::vector<uint8_t> buf, const Values& values,
                                                    TimeEncoder& tsenc, StringEncoder& venc) {
  return encodeBlockUsing<StringValue, Value>(std::move(buf), values, tsenc, venc);
}

// The element type of the span picks the overload, and the values are read in place without a
// variant check.
Result<std::vector<uint8_t>> encodeTypedBlockUsing(std::vector<uint8_t> buf, std::span<const FloatValue> values,
                                                   TimeEncoder& tsenc, FloatEncoder& venc) {
  return encodeBlockUsing<FloatValue, FloatValue>(std::move(buf), values, tsenc, venc);
}
Result<std::vector<uint8_t>> encodeTypedBlockUsing(std::vector<uint8_t> buf, std::span<const IntegerValue> values,
                                                   TimeEncoder& tsenc, IntegerEncoder& venc) {
  return encodeBlockUsing<IntegerValue, IntegerValue>(std::move(buf), values, tsenc, venc);
}
Result<std::vector<uint8_t>> encodeTypedBlockUsing(std::vector<uint8_t> buf, std::span<const UnsignedValue> values,
                                                   TimeEncoder& tsenc, IntegerEncoder& venc) {
  return encodeBlockUsing<UnsignedValue, UnsignedValue>(std::move(buf), values, tsenc, venc);
}
Result<std::vector<uint8_t>> encodeTypedBlockUsing(std::vector<uint8_t> buf, std::span<const BooleanValue> values,
                                                   TimeEncoder& tsenc, BooleanEncoder& venc) {
  return encodeBlockUsing<BooleanValue, BooleanValue>(std::move(buf), values, tsenc, venc);
}
Result<std::vector<uint8_t>> encodeTypedBlockUsing(std::vector<uint8_t> buf, std::span<const StringValue> values,
                                                   TimeEncoder& tsenc, StringEncoder& venc) {
  return encodeBlockUsing<StringValue, StringValue>(std::move(buf), values, tsenc, venc);
}

namespace {
// Takes an object from p and resets it.
template <typename T>
std::unique_ptr<T> getReset(codecPool<T>& p, int sz) {
  std::unique_ptr<T> e = p.Get(sz);
  // Resetting on the way out, not on return, means that whatever state the last borrower left,
  // even after a failed block, does not reach the next one.
  e->Reset();
  return e;
}
template <typename T>
void put(codecPool<T>& p, std::unique_ptr<T> e) {
  // A null pointer is dropped, because getReset would dereference it if the pool ever handed it
  // out again.
  if (e) p.Put(std::move(e));
}
}  // namespace

// Ownership passes to the caller, who gives the encoder back with the matching put function; one
// that is not given back is simply destroyed with its pointer.
std::unique_ptr<TimeEncoder> getTimeEncoder(int sz) { return getReset(pools().timeEncoderPool, sz); }
std::unique_ptr<IntegerEncoder> getIntegerEncoder(int sz) { return getReset(pools().integerEncoderPool, sz); }
std::unique_ptr<IntegerEncoder> getUnsignedEncoder(int sz) { return getReset(pools().integerEncoderPool, sz); }
std::unique_ptr<FloatEncoder> getFloatEncoder(int sz) { return getReset(pools().floatEncoderPool, sz); }
std::unique_ptr<StringEncoder> getStringEncoder(int sz) { return getReset(pools().stringEncoderPool, sz); }
std::unique_ptr<BooleanEncoder> getBooleanEncoder(int sz) { return getReset(pools().booleanEncoderPool, sz); }
void putTimeEncoder(std::unique_ptr<TimeEncoder> enc) { put(pools().timeEncoderPool, std::move(enc)); }
void putIntegerEncoder(std::unique_ptr<IntegerEncoder> enc) { put(pools().integerEncoderPool, std::move(enc)); }
void putUnsignedEncoder(std::unique_ptr<IntegerEncoder> enc) { put(pools().integerEncoderPool, std::move(enc)); }
void putFloatEncoder(std::unique_ptr<FloatEncoder> enc) { put(pools().floatEncoderPool, std::move(enc)); }
void putStringEncoder(std::unique_ptr<StringEncoder> enc) { put(pools().stringEncoderPool, std::move(enc)); }
void putBooleanEncoder(std::unique_ptr<BooleanEncoder> enc) { put(pools().booleanEncoderPool, std::move(enc)); }

}  // namespace vorn::tsm1

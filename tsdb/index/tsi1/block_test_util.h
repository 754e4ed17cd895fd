// A reader of tag blocks and measurement blocks written in the tests from
// the layout tables alone, sharing no code with the readers under test
// (apart from the xxHash64 rule of the hash indexes), and a check of each
// series section against CRoaring's portable deserializer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <roaring/roaring.h>
#include <xxhash.h>

#include "pkg/errors/error.h"

namespace vorn::tsi1::testutil {

// Reads big-endian integers and LEB128 values from a byte string, failing
// the test on any read past the end.
class Cursor {
 public:
  Cursor(std::string_view b, size_t pos = 0) : b_(b), pos_(pos) {}
  size_t pos() const { return pos_; }
  bool done() const { return pos_ >= b_.size(); }
  uint64_t U(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | uint8_t(at(pos_++));
    return v;
  }
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t c = uint8_t(at(pos_++));
      v |= uint64_t(c & 0x7F) << shift;
      if (c < 0x80) return v;
    }
  }
  std::string Bytes(size_t n) {
    if (pos_ + n > b_.size()) {
      ADD_FAILURE() << "read of " << n << " bytes at " << pos_ << " past " << b_.size();
      pos_ = b_.size();
      return "";
    }
    std::string s(b_.substr(pos_, n));
    pos_ += n;
    return s;
  }

 private:
  char at(size_t i) {
    if (i >= b_.size()) {
      ADD_FAILURE() << "read at " << i << " past " << b_.size();
      return 0;
    }
    return b_[i];
  }
  std::string_view b_;
  size_t pos_;
};

// The hash of a name as the indexes store it: XXH64 as a signed value, 0
// becoming 1 and negatives negated.
inline int64_t Hash(std::string_view s) {
  int64_t h = int64_t(XXH64(s.data(), s.size(), 0));
  if (h == 0) return 1;
  if (h < 0 && h != INT64_MIN) return -h;
  return h;
}

// The IDs of a portable Roaring serialization, through CRoaring.
inline std::vector<uint64_t> CRoaringIDs(std::string_view bytes) {
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size());
  std::vector<uint64_t> out;
  if (r == nullptr) {
    ADD_FAILURE() << "CRoaring cannot read the series section";
    return out;
  }
  EXPECT_EQ(roaring_bitmap_portable_size_in_bytes(r), bytes.size());
  std::vector<uint32_t> v(roaring_bitmap_get_cardinality(r));
  roaring_bitmap_to_uint32_array(r, v.data());
  roaring_bitmap_free(r);
  out.assign(v.begin(), v.end());
  return out;
}

// Checks a hash index at [pos, pos + size) of block over the elements
// `names` (by position): its capacity is the smallest power of two of at
// least 2 that keeps the load at or below 80 percent, every element sits
// in exactly one slot, and the Robin Hood rule holds.
inline void CheckHashIndex(std::string_view block, uint64_t pos, uint64_t size,
                           const std::map<uint64_t, std::string>& names) {
  Cursor c(block, pos);
  const uint64_t cap = c.U(8);
  ASSERT_EQ(size, 8 + 8 * cap);
  uint64_t want = 2;
  while (names.size() > want * 80 / 100) want *= 2;
  EXPECT_EQ(cap, want) << names.size() << " elements";
  std::vector<uint64_t> slots(cap);
  std::map<uint64_t, int> seen;
  for (uint64_t i = 0; i < cap; ++i) {
    slots[i] = c.U(8);
    if (slots[i] != 0) ++seen[slots[i]];
  }
  ASSERT_EQ(seen.size(), names.size());
  for (const auto& [p, count] : seen) {
    ASSERT_TRUE(names.count(p)) << "slot points to " << p << ", where no element starts";
    EXPECT_EQ(count, 1);
  }
  auto dist = [cap](int64_t h, uint64_t i) { return (i + cap - (uint64_t(h) & (cap - 1))) & (cap - 1); };
  for (uint64_t i = 0; i < cap; ++i) {
    if (slots[i] == 0) continue;
    const int64_t h = Hash(names.at(slots[i]));
    const uint64_t home = uint64_t(h) & (cap - 1);
    for (uint64_t j = home, d = 0; j != i; j = (j + 1) & (cap - 1), ++d) {
      ASSERT_NE(slots[j], 0u) << "hole between home and slot";
      EXPECT_GE(dist(Hash(names.at(slots[j])), j), d);
    }
  }
}

struct DecodedValue {
  uint8_t flag = 0;
  std::string value;
  uint64_t count = 0;
  std::vector<uint64_t> ids;
};

struct DecodedKey {
  uint8_t flag = 0;
  std::string key;
  std::vector<DecodedValue> values;
};

// Decodes a whole tag block, checking that its sections follow each other
// and every hash index; set-encoded series go through CRoaring.
inline std::vector<DecodedKey> DecodeTagBlock(std::string_view b) {
  std::vector<DecodedKey> keys;
  EXPECT_GE(b.size(), 58u);
  if (b.size() < 58) return keys;
  Cursor t(b, b.size() - 58);
  const uint64_t vOff = t.U(8), vSize = t.U(8), kOff = t.U(8), kSize = t.U(8), hOff = t.U(8), hSize = t.U(8),
                 size = t.U(8), version = t.U(2);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(size, b.size());
  EXPECT_EQ(uint8_t(b[0]), 0);
  EXPECT_EQ(vOff, 1u);
  EXPECT_EQ(kOff, vOff + vSize);
  EXPECT_EQ(hOff, kOff + kSize);
  EXPECT_EQ(hOff + hSize + 58, b.size());

  std::map<uint64_t, std::string> keyAt;
  uint64_t nextValueData = 1;
  for (Cursor c(b, kOff); c.pos() < kOff + kSize;) {
    const uint64_t at = c.pos();
    DecodedKey k;
    k.flag = uint8_t(c.U(1));
    const uint64_t dOff = c.U(8), dSize = c.U(8), iOff = c.U(8), iSize = c.U(8);
    k.key = c.Bytes(c.Varint());
    keyAt[at] = k.key;
    EXPECT_EQ(dOff, nextValueData) << k.key;
    EXPECT_EQ(iOff, dOff + dSize) << k.key;
    nextValueData = iOff + iSize;
    std::map<uint64_t, std::string> valueAt;
    for (Cursor v(b, dOff); v.pos() < dOff + dSize;) {
      valueAt[v.pos()] = "";
      DecodedValue dv;
      dv.flag = uint8_t(v.U(1));
      dv.value = v.Bytes(v.Varint());
      valueAt.rbegin()->second = dv.value;
      dv.count = v.Varint();
      const std::string data = v.Bytes(v.Varint());
      if (dv.flag & 0x02) {
        dv.ids = CRoaringIDs(data);
      } else {
        Cursor d(data);
        uint64_t prev = 0;
        while (!d.done()) dv.ids.push_back(prev += d.Varint());
      }
      EXPECT_EQ(dv.count, dv.ids.size()) << dv.value;
      k.values.push_back(dv);
    }
    CheckHashIndex(b, iOff, iSize, valueAt);
    keys.push_back(k);
  }
  EXPECT_EQ(nextValueData, kOff);
  CheckHashIndex(b, hOff, hSize, keyAt);
  return keys;
}

struct DecodedMeasurement {
  uint8_t flag = 0;
  std::string name;
  uint64_t tagBlockOffset = 0, tagBlockSize = 0;
  uint64_t count = 0;
  std::vector<uint64_t> ids;
};

struct DecodedMeasurementBlock {
  std::vector<DecodedMeasurement> measurements;
  uint64_t dataSize = 0, hashOffset = 0, hashSize = 0;
  std::string sketch, tSketch;
};

// Decodes a whole measurement block the same way.
inline DecodedMeasurementBlock DecodeMeasurementBlock(std::string_view b) {
  DecodedMeasurementBlock out;
  EXPECT_GE(b.size(), 66u);
  if (b.size() < 66) return out;
  Cursor t(b, b.size() - 66);
  const uint64_t dOff = t.U(8), dSize = t.U(8), hOff = t.U(8), hSize = t.U(8), sOff = t.U(8), sSize = t.U(8),
                 tOff = t.U(8), tSize = t.U(8), version = t.U(2);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(dOff, 0u);
  EXPECT_EQ(uint8_t(b[0]), 0);
  EXPECT_EQ(hOff, dOff + dSize);
  EXPECT_EQ(sOff, hOff + hSize);
  EXPECT_EQ(tOff, sOff + sSize);
  EXPECT_EQ(tOff + tSize + 66, b.size());
  out.dataSize = dSize;
  out.hashOffset = hOff;
  out.hashSize = hSize;
  out.sketch = std::string(b.substr(sOff, sSize));
  out.tSketch = std::string(b.substr(tOff, tSize));

  std::map<uint64_t, std::string> at;
  for (Cursor c(b, 1); c.pos() < dSize;) {
    at[c.pos()] = "";
    DecodedMeasurement m;
    m.flag = uint8_t(c.U(1));
    m.tagBlockOffset = c.U(8);
    m.tagBlockSize = c.U(8);
    m.name = c.Bytes(c.Varint());
    at.rbegin()->second = m.name;
    m.count = c.Varint();
    const std::string data = c.Bytes(c.Varint());
    if (m.flag & 0x02) {
      m.ids = CRoaringIDs(data);
    } else {
      Cursor d(data);
      uint64_t prev = 0;
      while (!d.done()) m.ids.push_back(prev += d.Varint());
    }
    EXPECT_EQ(m.count, m.ids.size()) << m.name;
    out.measurements.push_back(m);
  }
  CheckHashIndex(b, hOff, hSize, at);
  return out;
}

// A block of type B parsed over its own copy of the bytes, which it keeps
// as the block's owner.
template <typename B>
struct Parsed {
  explicit Parsed(std::string b) : bytes(std::make_shared<std::string>(std::move(b))) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes->data());
    Error err = blk.UnmarshalBinary(std::span<const uint8_t>(p, bytes->size()), bytes);
    EXPECT_TRUE(err.ok()) << err.message();
  }
  std::shared_ptr<std::string> bytes;
  B blk;
};

// Calls fn with damaged copies of good, each in a buffer of exactly its
// size (so that ASan sees any read past the end): every cut from the front
// and from the back, and every byte flipped by 0x01, 0x80 and 0xFF.
template <typename F>
void ForEachDamagedCopy(const std::string& good, F&& fn) {
  using Bytes = std::vector<uint8_t>;
  for (size_t n = 0; n < good.size(); ++n) {
    fn(std::make_shared<Bytes>(good.begin() + std::ptrdiff_t(n), good.end()));
    fn(std::make_shared<Bytes>(good.begin(), good.begin() + std::ptrdiff_t(n)));
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t x : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
      auto b = std::make_shared<Bytes>(good.begin(), good.end());
      (*b)[i] ^= x;
      fn(b);
    }
  }
}

}  // namespace vorn::tsi1::testutil

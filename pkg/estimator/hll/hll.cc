/*
 * Estimates distinct counts from 64-bit hashes, in one of two forms. A sketch starts sparse: Add
 * collects hash codes in a temporary set, which mergeSparse folds into a sorted, delta-coded list.
 * Once that list takes more bytes than there are registers, toNormal replays its codes into
 * one-byte registers, and the sketch stays dense unless UnmarshalBinary replaces it. Count, Merge
 * and MarshalBinary each handle both forms.
 */
#include "pkg/estimator/hll/hll.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <typeinfo>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <xxhash.h>

#include "pkg/binaryutil/binaryutil.h"
#include "pkg/format/type_name.h"

namespace vorn::hll {
namespace {

// The seed is part of the data: sketches can be merged or reloaded only while equal values hash
// alike.
uint64_t hash(std::string_view v) { return XXH64(v.data(), v.size(), 0); }

// Converts an estimate to a count. Forged registers or list counts can make
// it infinite, NaN or negative, and converting those is undefined.
uint64_t toCount(double est) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(est > 0)) return 0;
  if (est >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(est);
}

// Correction term for the dense estimate, computed from the number of zero registers. It is 0 when
// no register is zero.
double beta(double ez) {
  const double zl = std::log(ez + 1);
  double b = -0.3733187664375306 * ez;
  b += -1.41704077448123 * zl;
  b += 0.40729184796612533 * std::pow(zl, 2);
  b += 1.5615203390658416 * std::pow(zl, 3);
  b += -0.9924223353428613 * std::pow(zl, 4);
  b += 0.2606468139948309 * std::pow(zl, 5);
  b += -0.03053811369682807 * std::pow(zl, 6);
  b += 0.00155770210179105 * std::pow(zl, 7);
  return b;
}

Error corrupt(size_t offset, size_t size, std::string_view what) {
  return Errorf("HLL sketch: {} at offset {} runs past the end of the {}-byte buffer", what, offset, size);
}

}  // namespace

// Stores the difference from the previous value in groups of 7 bits, lowest first, with the high
// bit set on all but the last byte. After 100, the value 400 gives the difference 300, stored as
// 0xAC 0x02. Ascending input keeps differences small; a smaller value would wrap around and take
// five bytes.
void CompressedList::Append(uint32_t v) {
  ++count;
  uint32_t d = v - last;
  while (d >= 0x80) {
    b.push_back(uint8_t(d) | 0x80);
    d >>= 7;
  }
  b.push_back(uint8_t(d));
  last = v;
}

// Reads the value at pos_ without moving, and returns it with the position after it. Next commits
// both; Peek drops the position.
std::pair<uint32_t, size_t> CompressedList::Iterator::decode() const {
  const std::vector<uint8_t>& b = list_->b;
  uint32_t x = 0;
  unsigned shift = 0;
  size_t i = pos_;
  while (i < b.size()) {
    const uint8_t c = b[i++];
    // Groups beyond 32 bits are ignored.
    if (shift < 32) x |= uint32_t(c & 0x7f) << shift;
    shift += 7;
    if (c < 0x80) break;
  }
  return {prev_ + x, i};
}

uint32_t CompressedList::Iterator::Next() {
  auto [v, next] = decode();
  pos_ = next;
  prev_ = v;
  return v;
}

uint32_t CompressedList::Iterator::Peek() const { return decode().first; }

Result<Plus> NewPlus(uint8_t p, uint8_t pp) {
  if (p < kMinPrecision || p > kMaxPrecision) return Fail(NewError("precision must be between 4 and 18"));
  // The code layout relies on pp - p not being negative, as EncodeHash and DecodeHash shift by it.
  if (pp < p || pp > kDefaultSparsePrecision) {
    return Failf("sparse precision must be between {} and {}", p, kDefaultSparsePrecision);
  }
  return Plus(p, pp);
}

Plus::Plus(uint8_t p, uint8_t pp)
    : p_(p), pp_(pp), m_(uint32_t(1) << p), mp_(uint32_t(1) << pp), sparseList_(CompressedList(m_)) {
  switch (m_) {
    case 16: alpha_ = 0.673; break;
    case 32: alpha_ = 0.697; break;
    case 64: alpha_ = 0.709; break;
    default: alpha_ = 0.7213 / (1 + 1.079 / double(m_));
  }
}

// Packs the top pp bits of the hash, and a rank if needed, into 32 bits. If the bits of idx below
// the register index are not all zero, they determine the rank, so idx is stored alone with low
// bit 0. Otherwise the rank of the remaining hash bits goes into six bits, with low bit 1.
uint32_t Plus::EncodeHash(uint64_t x) const {
  const uint32_t idx = uint32_t(x >> (64 - pp_));
  if ((idx & ((uint32_t(1) << (pp_ - p_)) - 1)) != 0) return idx << 1;
  // The ones filled in at the bottom end the zero count, so the rank is at most 65 - pp and fits
  // its six bits.
  const uint64_t w = (x << pp_) | ((uint64_t(1) << pp_) - 1);
  const uint32_t rank = uint32_t(std::countl_zero(w)) + 1;
  return (idx << 7) | (rank << 1) | 1;
}

// Reverses EncodeHash for p-bit register indexes. With p 4 and pp 8, idx 0xA3 is stored as 0x146;
// shifting that left by 27 leaves two leading zeros, so the rank is 3 and the index 0xA.
std::pair<uint32_t, uint8_t> Plus::DecodeHash(uint32_t k) const {
  const unsigned diff = pp_ - p_;
  // The masks keep forged codes inside the register array.
  if (k & 1) {
    // The pp - p bits skipped by the stored rank were all zero, so they are added back.
    const uint8_t rank = uint8_t(((k >> 1) & 0x3F) + diff);
    return {(k >> (7 + diff)) & (m_ - 1), rank};
  }
  const uint8_t rank = uint8_t(std::countl_zero(uint32_t(k << (31 - diff))) + 1);
  return {(k >> (diff + 1)) & (m_ - 1), rank};
}

void Plus::Add(std::string_view value) {
  const uint64_t x = hash(value);
  if (sparse_) {
    tmpSet_.insert(EncodeHash(x));
    // Merging in batches avoids rebuilding the list on each Add. With 16384 registers it happens
    // at the 164th pending code.
    if (uint32_t(tmpSet_.size()) * 100 > m_) {
      mergeSparse();
      if (sparseList_->b.size() > m_) toNormal();
    }
    return;
  }
  const uint32_t index = uint32_t(x >> (64 - p_));
  // The extra bit caps the rank at 65 - p when all remaining hash bits are zero, the same limit
  // the sparse codes reach.
  const uint8_t rank = uint8_t(std::countl_zero((x << p_) | (uint64_t(1) << (p_ - 1))) + 1);
  insert(index, rank);
}

// Merges two ascending sequences and keeps a code found in both once, so that the list's count is
// the number of distinct codes. Needs the sparse form, as it reads sparseList_.
void Plus::mergeSparse() {
  if (tmpSet_.empty()) return;
  std::vector<uint32_t> keys(tmpSet_.begin(), tmpSet_.end());
  std::sort(keys.begin(), keys.end());

  CompressedList merged(m_);
  auto it = sparseList_->Iter();
  size_t i = 0;
  while (it.HasNext() && i < keys.size()) {
    const uint32_t a = it.Peek();
    const uint32_t b = keys[i];
    if (a == b) {
      merged.Append(a);
      it.Next();
      ++i;
    } else if (a < b) {
      merged.Append(a);
      it.Next();
    } else {
      merged.Append(b);
      ++i;
    }
  }
  while (it.HasNext()) merged.Append(it.Next());
  for (; i < keys.size(); ++i) merged.Append(keys[i]);

  sparseList_ = std::move(merged);
  tmpSet_.clear();
}

void Plus::toNormal() {
  // Pending codes must reach the list first, because the set is emptied below.
  mergeSparse();
  denseList_.assign(m_, 0);
  for (auto it = sparseList_->Iter(); it.HasNext();) {
    auto [index, rank] = DecodeHash(it.Next());
    insert(index, rank);
  }
  sparse_ = false;
  tmpSet_ = {};
  sparseList_.reset();
}

size_t Plus::Bytes() const {
  size_t n = tmpSet_.size() * 4 + denseList_.capacity();
  if (sparseList_) return n + 112 + sparseList_->b.capacity();
  return n + 80;
}

std::unique_ptr<estimator::Sketch> Plus::Clone() const { return std::make_unique<Plus>(*this); }

// Not const, because pending codes have to be merged before the list's count covers them.
uint64_t Plus::Count() {
  if (sparse_) {
    mergeSparse();
    const double mp = double(mp_);
    // Linear counting over 2^pp slots: an empty list gives log(1), so 0, and a full one divides by
    // zero, which toCount turns into UINT64_MAX.
    return toCount(mp * std::log(mp / double(uint32_t(mp_ - sparseList_->count))));
  }
  double sum = 0;
  double ez = 0;
  for (uint8_t r : denseList_) {
    if (r == 0) ++ez;
    sum += std::ldexp(1.0, -int(r));
  }
  const double m = double(m_);
  // Adding 0.5 makes the truncation in toCount round to nearest.
  return toCount(alpha_ * m * (m - ez) / (beta(ez) + sum) + 0.5);
}

Error Plus::Merge(const estimator::Sketch* other) {
  if (other == nullptr) return Error();
  const Plus* o = dynamic_cast<const Plus*>(other);
  if (o == nullptr) return Errorf("wrong type for merging: {}", format::TypeName(typeid(*other)));
  if (o->p_ != p_) return NewError("precisions must be equal");
  // This side becomes dense even if both are sparse. Doing it before looking at o also makes
  // merging a sketch with itself take the dense path.
  if (sparse_) toNormal();
  if (o->sparse_) {
    for (uint32_t k : o->tmpSet_) {
      // Decoded by o, since the code layout depends on its own pp; equal p makes the indexes
      // agree.
      auto [index, rank] = o->DecodeHash(k);
      insert(index, rank);
    }
    for (auto it = o->sparseList_->Iter(); it.HasNext();) {
      auto [index, rank] = o->DecodeHash(it.Next());
      insert(index, rank);
    }
    return Error();
  }
  for (size_t i = 0; i < denseList_.size() && i < o->denseList_.size(); ++i) {
    denseList_[i] = std::max(denseList_[i], o->denseList_[i]);
  }
  return Error();
}

// Writes version, precision and a sparse flag, then big-endian lengths and data. Pending codes are
// stored as a separate block, since a const method cannot merge them.
Result<std::string> Plus::MarshalBinary() const {
  std::string out;
  out.push_back(char(kVersion));
  out.push_back(char(p_));
  out.push_back(char(sparse_ ? 1 : 0));
  if (sparse_) {
    out.reserve(kHeaderSize + 16 + 4 * tmpSet_.size() + sparseList_->b.size());
    binaryutil::AppendUint32BE(&out, uint32_t(tmpSet_.size()));
    for (uint32_t k : tmpSet_) binaryutil::AppendUint32BE(&out, k);
    binaryutil::AppendUint32BE(&out, sparseList_->count);
    binaryutil::AppendUint32BE(&out, sparseList_->last);
    binaryutil::AppendUint32BE(&out, uint32_t(sparseList_->b.size()));
    out.append(reinterpret_cast<const char*>(sparseList_->b.data()), sparseList_->b.size());
    return out;
  }
  binaryutil::AppendUint32BE(&out, uint32_t(denseList_.size()));
  out.append(reinterpret_cast<const char*>(denseList_.data()), denseList_.size());
  return out;
}

Error Plus::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() < kMinMarshalledSize) {
    return Errorf("provided buffer {} too short for initializing HLL sketch",
                  fmt::format("[{}]", fmt::join(data, " ")));
  }
  auto made = NewPlus(data[1]);
  if (!made) return made.error();
  // Everything is loaded into s and moved into this sketch at the end, so a failure leaves the
  // sketch unchanged.
  Plus s = std::move(*made);

  binaryutil::Reader r(data);
  (void)r.Skip(kHeaderSize);
  const size_t size = data.size();
  if (data[2] == 1) {
    const uint32_t n = *r.U32BE();  // 12 bytes are present
    // Widened to 64 bits because 0x40000000 * 4 would wrap to 0, and checked before reserve so
    // that a false count cannot cause a huge allocation.
    if (uint64_t(n) * 4 > r.remaining()) return corrupt(r.offset(), size, fmt::format("temporary set of {} values", n));
    s.tmpSet_.reserve(n);
    for (uint32_t i = 0; i < n; ++i) s.tmpSet_.insert(*r.U32BE());
    if (r.remaining() < 12) return corrupt(r.offset(), size, "compressed list header");
    CompressedList list;
    list.count = *r.U32BE();
    list.last = *r.U32BE();
    const uint32_t len = *r.U32BE();
    auto bytes = r.Bytes(len);
    if (!bytes) return corrupt(r.offset(), size, fmt::format("compressed list of {} bytes", len));
    list.b.reserve(std::max<size_t>(s.m_, len));
    list.b.assign(bytes->begin(), bytes->end());
    if (!list.b.empty() && (list.b.back() & 0x80)) {
      return Errorf("HLL sketch: compressed list ends inside a value at offset {}", r.offset() - 1);
    }
    // Each value ends in exactly one byte below 0x80, so counting those counts the values. The
    // stored count must match, as Count computes the estimate from it.
    const size_t values = size_t(std::count_if(list.b.begin(), list.b.end(), [](uint8_t c) { return c < 0x80; }));
    if (values != list.count) {
      return Errorf("HLL sketch: compressed list holds {} values, its count says {}", values, list.count);
    }
    s.sparseList_ = std::move(list);
  } else {
    s.sparse_ = false;
    const uint32_t regs = *r.U32BE();
    if (regs != s.m_) {
      return Errorf("HLL sketch: {} registers stored for precision {}, want {}", regs, s.p_, s.m_);
    }
    auto bytes = r.Bytes(regs);
    if (!bytes) return corrupt(r.offset(), size, fmt::format("{} registers", regs));
    s.denseList_.assign(bytes->begin(), bytes->end());
  }
  *this = std::move(s);
  return Error();
}

}  // namespace vorn::hll

// Roaring bitmaps in the portable byte form: the input is decoded by the
// copying stream reader and by the zero-copy buffer reader, which must agree;
// then a fixed script walks, queries, combines, changes, re-encodes and
// re-reads the result, the in-place union checked against the many-way one.
// The viewed bytes must never change.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/bufio/bufio.h"
#include "roaring/bitmap.h"

namespace {

using vorn::roaring::Bitmap;
using vorn::roaring::FastOr;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Decodes bytes with both readers; both accept or both refuse, and what
// they accept is the same set read to the same length.
bool decodeBoth(const std::string& bytes, std::shared_ptr<const std::string> owner, Bitmap& copied, Bitmap& viewed) {
  vorn::bufio::StringSource src(bytes);
  auto a = copied.ReadFrom(src);
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(owner->data()), owner->size());
  auto b = viewed.FromBuffer(view, owner);
  require(a.has_value() == b.has_value());
  if (!a) {
    require(copied.IsEmpty() && viewed.IsEmpty());
    return false;
  }
  require(*a == *b);
  require(copied.Equals(viewed));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto owner = std::make_shared<const std::string>(input);
  Bitmap copied, viewed;
  if (!decodeBoth(input, owner, copied, viewed)) return 0;

  const uint64_t card = viewed.GetCardinality();
  // Walks of every value only for sets of moderate size.
  if (card <= (1u << 20)) {
    const std::vector<uint32_t> all = viewed.ToArray();
    require(all.size() == card);
    auto it = viewed.Iterator();
    for (uint32_t v : all) require(it->HasNext() && it->Next() == v);
    require(!it->HasNext());
    auto rev = copied.ReverseIterator();
    for (size_t i = all.size(); i-- > 0;) require(rev->HasNext() && rev->Next() == all[i]);
    for (size_t i = 0; i < all.size(); i += all.size() / 7 + 1) {
      auto s = viewed.Select(uint32_t(i));
      require(s.has_value() && *s == all[i]);
      require(viewed.Rank(all[i]) == i + 1);
      require(copied.Contains(all[i]));
    }
  }
  if (card > 0) {
    require(viewed.Contains(viewed.Minimum()) && viewed.Contains(viewed.Maximum()));
    require(viewed.Rank(viewed.Maximum()) == card);
  }
  (void)viewed.String();
  (void)viewed.Stats();

  // Set operations of the two decodes.
  require(viewed.AndCardinality(copied) == card && viewed.OrCardinality(copied) == card);
  require(card == 0 || viewed.Intersects(copied));
  Bitmap x = viewed.Clone();
  x.Or(copied);
  require(x.Equals(viewed));
  x.And(copied);
  require(x.Equals(viewed));
  Bitmap diff = AndNot(viewed, copied);
  require(diff.IsEmpty());
  Bitmap sym = copied.Clone();
  sym.Xor(viewed);
  require(sym.IsEmpty());

  // Changes: values from the input's first bytes; runs made and unmade.
  uint32_t v = 0;
  std::memcpy(&v, data, size < 4 ? size : 4);
  viewed.Add(v);
  viewed.Add(v ^ 0x10000);
  require(viewed.Contains(v));
  viewed.Remove(v ^ 1);
  viewed.AddRange(v, uint64_t(v) + 300);
  viewed.Flip(uint64_t(v) + 100, uint64_t(v) + 200);
  viewed.RunOptimize();
  copied.RunOptimize();
  Bitmap both = And(viewed, copied);
  viewed.AndNot(both);
  // The in-place union against the many-way union, which works on bitmap
  // containers.
  const Bitmap before = viewed.Clone();
  viewed.Or(copied);
  require(viewed.Equals(FastOr({&before, &copied})));
  require(viewed.Contains(v));
  require(*owner == input);

  // The result re-encoded and re-read.
  vorn::bufio::StringSink sink;
  auto n = viewed.WriteTo(sink);
  require(n.has_value() && uint64_t(*n) == sink.data.size() && sink.data.size() == viewed.GetSerializedSizeInBytes());
  Bitmap again, againViewed;
  require(decodeBoth(sink.data, std::make_shared<const std::string>(sink.data), again, againViewed));
  require(again.Equals(viewed));
  return 0;
}

// Seeds of the roaring target: bitmaps of each container kind in both forms
// of the portable format, written by Bitmap::WriteTo.
#include <string>

#include "fuzz/seeds.h"
#include "pkg/bufio/bufio.h"
#include "roaring/bitmap.h"

namespace vorn::fuzz {

namespace {

void SaveBitmap(const std::string& name, const roaring::Bitmap& b) {
  bufio::StringSink sink;
  Must(b.WriteTo(sink), "roaring " + name);
  Save("roaring", name, sink.data);
}

}  // namespace

VORN_SEEDS(RoaringBitmaps) {
  roaring::Bitmap empty;
  SaveBitmap("empty", empty);

  roaring::Bitmap arrays;
  for (uint32_t v : {1u, 2u, 3u, 70000u, 1u << 20, 4294967295u}) arrays.Add(v);
  SaveBitmap("arrays", arrays);

  roaring::Bitmap dense;
  for (uint32_t x = 0; x < 5000; ++x) dense.Add(x * 3);
  SaveBitmap("bitmap", dense);

  roaring::Bitmap runs;
  runs.AddRange(10, 20);
  runs.AddRange(100, 300);
  runs.AddRange(65530, 65600);
  runs.Add(1 << 18);
  runs.AddRange(3u << 16, (3u << 16) + 500);
  runs.RunOptimize();
  SaveBitmap("runs", runs);
}

}  // namespace vorn::fuzz

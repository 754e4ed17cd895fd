// TSM files: opening (footer, index section, index entries), then every
// way of reading blocks back: the block iterator, ReadAll and Read per key,
// and the raw bytes of each index entry. The index is also parsed in parts,
// which must give exactly what the parse in one piece gives.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "tsdb/engine/tsm1/index.h"
#include "tsdb/engine/tsm1/reader.h"

namespace {

using namespace vorn::tsm1;

// The error, or every key position, the key range and the time range.
std::string ParseIndex(std::span<const uint8_t> b, size_t parts) {
  detail::indexSplit = parts == 1 ? detail::IndexSplit{std::numeric_limits<size_t>::max(), 1, 1}
                                  : detail::IndexSplit{0, 1, parts};
  indirectIndex idx;
  vorn::Error err = idx.UnmarshalBinary(b);
  detail::indexSplit = detail::IndexSplit{};
  if (err) return err.message();
  std::string out;
  for (int i = 0; i < idx.KeyCount(); ++i) {
    const std::string_view key = idx.KeyAt(i).first;
    out += std::to_string(key.data() - reinterpret_cast<const char*>(b.data())) + ",";
  }
  auto [minKey, maxKey] = idx.KeyRange();
  auto [minTime, maxTime] = idx.TimeRange();
  return out + std::string(minKey) + "|" + std::string(maxKey) + "|" + std::to_string(minTime) + "|" +
         std::to_string(maxTime);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsm1;
  if (auto section = indexSection({data, size})) {
    const std::string whole = ParseIndex(*section, 1);
    for (size_t parts : {2, 5}) {
      if (ParseIndex(*section, parts) != whole) __builtin_trap();
    }
  }
  static const std::string name = "000000001-000000001.tsm";
  std::string path = vorn::fuzz::WriteScratchFile(name, data, size);
  auto f = OSFile::Open(path);
  if (!f) return 0;
  auto opened = NewTSMReader(std::move(*f));
  if (!opened) return 0;
  TSMReader& r = **opened;

  auto it = r.BlockIterator();
  for (int blocks = 0; blocks < 4096 && it->Next(); ++blocks) (void)it->Read();

  // Bounded so that an index of many small keys keeps each run short.
  const int keys = r.KeyCount() < 256 ? r.KeyCount() : 256;
  std::vector<IndexEntry> entries;
  for (int i = 0; i < keys; ++i) {
    std::string key(r.KeyAt(i).first);
    (void)r.ReadAll(key);
    r.ReadEntries(key, &entries);
    for (size_t e = 0; e < entries.size() && e < 16; ++e) {
      (void)r.ReadBytes(entries[e]);
      (void)r.Read(key, entries[e].MinTime);
    }
  }
  (void)r.Close();
  return 0;
}

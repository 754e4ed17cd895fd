// TSM files: opening (footer, index section, index entries), then every
// way of reading blocks back: the block iterator, ReadAll and Read per key,
// and the raw bytes of each index entry.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "tsdb/engine/tsm1/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::tsm1;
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
